# Run at install time (install(CODE)): writes the systemd user unit and the
# XDG autostart entry with the agent's absolute installed path, and installs
# them.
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

set(_inspector "${_prefix}/bin/pendrel-schedule")
string(REPLACE "%" "%%" PENDREL_SCHEDULE_EXEC "${_inspector}")
if(PENDREL_SCHEDULE_EXEC MATCHES "[ \t]")
  set(PENDREL_SCHEDULE_EXEC "\"${PENDREL_SCHEDULE_EXEC}\"")
endif()

configure_file("${_templates}/pendrel.service.in" "${_generated}/pendrel.service" @ONLY)
configure_file("${_templates}/pendrel-notify.service.in" "${_generated}/pendrel-notify.service" @ONLY)
configure_file("${_templates}/pendrel.desktop.in" "${_generated}/pendrel.desktop" @ONLY)

# The unit goes where the systemd user manager looks for units by name: the
# distribution's folder for /usr, else <prefix>/share/systemd/user, which the
# manager searches for ~/.local ($XDG_DATA_HOME) and for every folder of
# $XDG_DATA_DIRS (/usr/local/share among them).
if(_prefix STREQUAL "/usr")
  set(_unit_dir "/usr/lib/systemd/user")
else()
  set(_unit_dir "${_prefix}/share/systemd/user")
endif()
file(INSTALL "${_generated}/pendrel.service" "${_generated}/pendrel-notify.service" DESTINATION "${_unit_dir}")
# The notifier is enabled in every graphical session, as a link in the
# target's .wants folder beside the units: a failed job that nobody hears of
# is what it is there for, and a notifier that each user must first learn of
# tells nobody. It costs one idle process per graphical session and never
# runs elsewhere; a user who wants none masks it.
set(_wants "$ENV{DESTDIR}${_unit_dir}/graphical-session.target.wants")
file(MAKE_DIRECTORY "${_wants}")
file(CREATE_LINK "../pendrel-notify.service" "${_wants}/pendrel-notify.service" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_unit_dir}/graphical-session.target.wants/pendrel-notify.service")

# The autostart entry is an example only, to be copied by hand on a desktop
# without a systemd user session: installed where desktops look, it would start
# the agent for every user of the machine, and beside the unit a second time.
file(INSTALL "${_generated}/pendrel.desktop" DESTINATION "${_prefix}/share/doc/pendrel/examples")
