// A stand-in desktop notification server for the tests: owns
// org.freedesktop.Notifications on the session bus that
// DBUS_SESSION_BUS_ADDRESS names and records each Notify call as one line
// of the file given, as
//   <replaces_id>\t<urgency>\t<summary>\t<body>
// with "\n" and "\t" in the texts written as those two characters. Answers
// each call with the next id (1, 2, ...), or, given "silent", never answers.
// Prints "ready" once it owns the name.
// Usage: pendrel_notification_server RECORD [silent]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <systemd/sd-bus.h>

namespace {

const char* gRecord = nullptr;
bool gSilent = false;
std::uint32_t gNextId = 1;

std::string escaped(const char* text) {
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n') out += "\\n";
    else if (*c == '\t') out += "\\t";
    else out += *c;
  }
  return out;
}

int notify(sd_bus_message* call, void*, sd_bus_error*) {
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  std::uint32_t replaces = 0;
  int status = sd_bus_message_read(call, "susss", &app, &replaces, &icon, &summary, &body);
  if (status < 0) return status;
  if ((status = sd_bus_message_skip(call, "as")) < 0) return status;
  int urgency = -1;
  if ((status = sd_bus_message_enter_container(call, 'a', "{sv}")) < 0) return status;
  while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(call, "s", &key) < 0) return -EINVAL;
    if (std::strcmp(key, "urgency") == 0) {
      std::uint8_t level = 0;
      if (sd_bus_message_read(call, "v", "y", &level) < 0) return -EINVAL;
      urgency = level;
    } else if (sd_bus_message_skip(call, "v") < 0) {
      return -EINVAL;
    }
    sd_bus_message_exit_container(call);
  }
  sd_bus_message_exit_container(call);
  if (FILE* record = std::fopen(gRecord, "a")) {
    std::fprintf(record, "%u\t%d\t%s\t%s\n", replaces, urgency, escaped(summary).c_str(), escaped(body).c_str());
    std::fclose(record);
  }
  if (gSilent) return 1;  // handled, and never answered
  return sd_bus_reply_method_return(call, "u", gNextId++);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gRecord = argv[1];
  gSilent = argc > 2 && std::strcmp(argv[2], "silent") == 0;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 3;
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                               kVtable, nullptr) < 0)
    return 4;
  if (sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) return 5;
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    const int status = sd_bus_process(bus, nullptr);
    if (status < 0) return 0;  // the bus went away
    if (status > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 0;
  }
}
