// A stand-in for the systemd user manager where none can run: on the bus
// that DBUS_SESSION_BUS_ADDRESS names it takes the manager's name and
// object and answers its Environment property with the assignments given
// in STAND_IN_MANAGER_ENVIRONMENT ("NAME=VALUE;NAME=VALUE"), as the real
// manager does, until it is killed. It prints "ready" once it has the name.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> gAssignments;

int environment(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "s");
  for (const std::string& assignment : gAssignments)
    if (r >= 0) r = sd_bus_message_append_basic(reply, 's', assignment.c_str());
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Environment", "as", environment, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() {
  if (const char* given = std::getenv("STAND_IN_MANAGER_ENVIRONMENT")) {
    std::string text = given;
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find(';', start), text.size());
      if (end > start) gAssignments.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                               kManager, nullptr) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0)
    return 1;
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
