/*
 * Sends desktop notifications over one sd-bus connection and collects what became of them.
 * connect() opens the bus and registers onOwnerChanged; the caller then polls with fd(), events()
 * and timeout() and calls process() when poll returns. process() runs the callbacks: onReply turns
 * the answer to an earlier send() into an entry of replies_, and onOwnerChanged sets appeared_.
 * takeReplies() and serviceAppeared() hand these over and reset them.
 */
#include "pendrel-schedule/NotifyBus.h"

#include <cstring>
#include <ctime>
#include <utility>

#include <poll.h>
#include <systemd/sd-bus.h>

namespace inspector {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kApplication = "Pendrel";

/// The monotonic time in microseconds, as sd-bus gives its deadlines.
std::uint64_t monotonicUsec() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

/// Appends the call's arguments: susssasa{sv}i.
int appendNotify(sd_bus_message* call, const Notice& notice) {
  int status = sd_bus_message_append(call, "susss", kApplication, notice.replaces, "", notice.summary.c_str(),
                                     notice.body.c_str());
  // An array is given as its length and then its elements: no actions here, and below one hint, a
  // variant whose type "y" (a byte) stands before its value.
  if (status >= 0) status = sd_bus_message_append(call, "as", 0);
  if (status >= 0)
    status = sd_bus_message_append(call, "a{sv}", 1, "urgency", "y", static_cast<std::uint8_t>(notice.urgency));
  // -1: the server's own time for how long it shows it.
  if (status >= 0) status = sd_bus_message_append(call, "i", -1);
  return status;
}

}  // namespace

NotificationBus::~NotificationBus() { close(); }

void NotificationBus::close() {
  // replies_ and appeared_ are left alone, so replies that came before the end can still be taken.
  if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

std::optional<std::string> NotificationBus::connect() {
  close();
  sd_bus* bus = nullptr;
  if (const int status = sd_bus_open_user(&bus); status < 0) return std::string(std::strerror(-status));
  // The match gets no slot of its own and so lives as long as the bus. It keeps `this`, so the
  // object must stay at its address; the deleted copy operations rule out moves as well.
  bus_ = bus;
  // The service's name gaining an owner: the signal that the bus daemon
  // sends for it, asked for without waiting for the daemon's answer.
  const int status = sd_bus_match_signal_async(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameOwnerChanged", onOwnerChanged, nullptr,
                                               this);
  if (status < 0) {
    close();
    return std::string(std::strerror(-status));
  }
  return std::nullopt;
}

int NotificationBus::fd() const { return bus_ ? sd_bus_get_fd(bus_) : -1; }

int NotificationBus::events() const {
  const int events = bus_ ? sd_bus_get_events(bus_) : 0;
  return events < 0 ? POLLIN : events;
}

std::optional<std::chrono::milliseconds> NotificationBus::timeout() const {
  std::uint64_t until = 0;
  if (!bus_ || sd_bus_get_timeout(bus_, &until) < 0 || until == static_cast<std::uint64_t>(-1)) return std::nullopt;
  const std::uint64_t now = monotonicUsec();
  // Rounded up to poll's milliseconds: 1500 microseconds left give (1500 + 999) / 1000 = 2.
  // Rounded down, the last part of a millisecond would become 0 and the caller would spin until
  // the deadline.
  return std::chrono::milliseconds(until > now ? (until - now + 999) / 1000 : 0);
}

bool NotificationBus::process() {
  if (!bus_) return false;
  // One sd_bus_process call handles at most one message, and messages already read from the socket
  // would not wake poll again, so the loop runs until 0 says nothing is left.
  for (;;) {
    const int status = sd_bus_process(bus_, nullptr);
    if (status < 0 || !sd_bus_is_open(bus_)) {
      close();
      return false;
    }
    if (status == 0) return true;
  }
}

bool NotificationBus::send(const Notice& notice) {
  if (!bus_) return false;
  sd_bus_message* call = nullptr;
  int status = sd_bus_message_new_method_call(bus_, &call, kService, kPath, kService, "Notify");
  if (status >= 0) status = appendNotify(call, notice);
  if (status >= 0)
    status = sd_bus_call_async(bus_, nullptr, call, onReply, this,
                               static_cast<std::uint64_t>(std::chrono::microseconds(kCallTimeout).count()));
  sd_bus_message_unref(call);
  return status >= 0;
}

int NotificationBus::onReply(sd_bus_message* reply, void* self, sd_bus_error*) {
  // Also called when the time limit runs out, with an error made by sd-bus. The result starts as
  // failed and stays so for an error name not listed here.
  NotifyReply result;
  if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
    const std::string name = error->name ? error->name : "";
    result.error = name + (error->message ? std::string(": ") + error->message : std::string());
    if (name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER)
      result.result = NotifyReply::Result::noService;
    else if (name == SD_BUS_ERROR_TIMEOUT || name == SD_BUS_ERROR_NO_REPLY)
      result.result = NotifyReply::Result::timedOut;
  } else if (sd_bus_message_read(reply, "u", &result.id) >= 0) {
    result.result = NotifyReply::Result::shown;
  } else {
    result.error = "the reply holds no id";
  }
  static_cast<NotificationBus*>(self)->replies_.push_back(std::move(result));
  return 0;
}

int NotificationBus::onOwnerChanged(sd_bus_message* signal, void* self, sd_bus_error*) {
  const char *name = nullptr, *before = nullptr, *after = nullptr;
  // The match lets other names' changes through, so the name is compared here. An empty new owner
  // means that the name was given up.
  if (sd_bus_message_read(signal, "sss", &name, &before, &after) >= 0 && name && after &&
      std::strcmp(name, kService) == 0 && *after != '\0')
    static_cast<NotificationBus*>(self)->appeared_ = true;
  return 0;
}

std::vector<NotifyReply> NotificationBus::takeReplies() { return std::exchange(replies_, {}); }

bool NotificationBus::serviceAppeared() { return std::exchange(appeared_, false); }

}  // namespace inspector
