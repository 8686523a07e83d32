// Owning pointers for GLib objects and errors.
#pragma once

#include <memory>
#include <string>

#include <gio/gio.h>

namespace ambrel::glib {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ptr = std::unique_ptr<T, ObjectUnref>;

// A bus connection of our own: closed when let go.
struct ConnectionClose {
  void operator()(GDBusConnection* c) const {
    if (!c) return;
    if (!g_dbus_connection_is_closed(c)) g_dbus_connection_close(c, nullptr, nullptr, nullptr);
    g_object_unref(c);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionClose>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A GError filled by a call and freed with this holder.
class ErrorHolder {
 public:
  ErrorHolder() = default;
  ~ErrorHolder() {
    if (e_) g_error_free(e_);
  }
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  GError** out() { return &e_; }
  GError* get() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }
  // The message without the "GDBus.Error:name: " prefix a remote error carries.
  std::string message() const;
  // The D-Bus error name of a remote error, "" otherwise.
  std::string remoteName() const;

 private:
  GError* e_ = nullptr;
};

}  // namespace ambrel::glib
