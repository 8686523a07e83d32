// Private connections to the session and system buses with time limits on
// every step, so that a missing or stuck bus never holds up the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "desktop/linux/gobject_ptr.h"

namespace ambrel::dbus {

enum class Bus { Session, System };

inline constexpr std::chrono::milliseconds kCallTimeout{5000};

// The bus's address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when
// that socket exists (session); DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket when it exists (system). Never starts a bus.
std::optional<std::string> busAddress(Bus bus);

// A connection of our own (not shared with the rest of the process), set up
// within `timeout`. Errors: "no session bus" / "no system bus" when there is
// none, otherwise why the connection failed.
Result<glib::Connection> connect(Bus bus, std::chrono::milliseconds timeout = kCallTimeout);

// A method call with a time limit. The error's text is the remote message.
struct CallError {
  std::string name;  // the D-Bus error name, "" for local failures
  std::string message;
};
tl::expected<glib::VariantPtr, CallError> call(GDBusConnection* conn, const char* dest, const char* path,
                                               const char* iface, const char* method, GVariant* args,
                                               const GVariantType* replyType,
                                               std::chrono::milliseconds timeout = kCallTimeout,
                                               GUnixFDList** outFds = nullptr);

// Whether the error says nobody serves the name or the method.
bool isMissingService(const CallError& e);

}  // namespace ambrel::dbus
