# Run at install time (install(CODE)): writes the systemd user unit and the
# XDG autostart entry with the agent's absolute installed path.
#
# In: CMAKE_INSTALL_PREFIX, PENDREL_PRODUCT, _templates, _generated, _agent_dir.

get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(_agent "${_prefix}/${_agent_dir}/MacOS/Pendrel")

# Both formats expand "%" and split at blanks: double every "%" and quote a
# path with blanks. Their escapes for quotes, "\", "$" and "`" differ, and
# no sensible prefix holds those, so such a prefix is refused.
if(_agent MATCHES "[\"\\$`]")
  message(FATAL_ERROR "The install prefix must not hold \", \\, $ or `: ${_prefix}")
endif()
string(REPLACE "%" "%%" PENDREL_AGENT_EXEC "${_agent}")
if(PENDREL_AGENT_EXEC MATCHES "[ \t]")
  set(PENDREL_AGENT_EXEC "\"${PENDREL_AGENT_EXEC}\"")
endif()

configure_file("${_templates}/pendrel.service.in" "${_generated}/pendrel.service" @ONLY)
configure_file("${_templates}/pendrel.desktop.in" "${_generated}/pendrel.desktop" @ONLY)

# A package for /usr puts the autostart entry where desktops look, /etc/xdg.
if(_prefix STREQUAL "/usr")
  set(_autostart "/etc/xdg/autostart")
else()
  set(_autostart "${_prefix}/etc/xdg/autostart")
endif()

file(INSTALL "${_generated}/pendrel.service" DESTINATION "${_prefix}/lib/systemd/user")
file(INSTALL "${_generated}/pendrel.desktop" DESTINATION "${_autostart}")
