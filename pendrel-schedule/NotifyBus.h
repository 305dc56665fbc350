// The desktop's notification service, org.freedesktop.Notifications on the
// session bus, reached through sd-bus. Every call is asynchronous and
// bounded by kCallTimeout: a server that never answers holds up nothing,
// and the caller polls the bus's descriptor beside its own.
//
// The connection watches for the service's name to gain an owner
// (NameOwnerChanged), so that a caller told that no service runs can wait
// for one without asking again and again.
#pragma once

#include "pendrel-schedule/Notify.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

namespace inspector {

inline constexpr std::chrono::seconds kCallTimeout{5};

/// How one Notify call ended.
struct NotifyReply {
  enum class Result { shown, noService, timedOut, failed };
  Result result = Result::failed;
  /// shown: the server's id for it.
  std::uint32_t id = 0;
  /// the error's name and message otherwise.
  std::string error;
};

class NotificationBus {
public:
  NotificationBus() = default;
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;
  ~NotificationBus();

  /// connect - Opens the user's session bus (DBUS_SESSION_BUS_ADDRESS, else
  /// $XDG_RUNTIME_DIR/bus); an error's words when there is none.
  std::optional<std::string> connect();
  bool connected() const { return bus_ != nullptr; }

  /// fd, events, timeout - What to poll(2) for while connected.
  int fd() const;
  int events() const;
  std::optional<std::chrono::milliseconds> timeout() const;

  /// process - Handles what the bus brought. False when the connection has
  /// ended, which is then closed (connected() false).
  bool process();

  /// send - Starts a Notify call; its reply comes through takeReplies.
  /// False when the call could not even be sent.
  bool send(const Notice& notice);

  /// takeReplies - The calls that ended since the last take, in order.
  std::vector<NotifyReply> takeReplies();

  /// serviceAppeared - Whether the service's name has gained an owner
  /// since the last ask.
  bool serviceAppeared();

private:
  static int onReply(sd_bus_message* reply, void* self, sd_bus_error* error);
  static int onOwnerChanged(sd_bus_message* signal, void* self, sd_bus_error* error);
  void close();

  sd_bus* bus_ = nullptr;
  std::vector<NotifyReply> replies_;
  bool appeared_ = false;
};

}  // namespace inspector
