// Helpers for the transport tests: muxes on loopback and running code on a
// mux's loop thread.
#pragma once

#include <future>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

#include "rtc/ice/udp_mux.h"

namespace ambrel::rtc::testing {

inline std::shared_ptr<UdpMux> openMux() {
  UdpMux::Options o;
  auto m = UdpMux::open(o);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : nullptr;
}

// Runs f on the mux's loop thread and returns its result.
template <class F>
auto onLoop(UdpMux& mux, F f) -> decltype(f()) {
  using R = decltype(f());
  std::promise<std::conditional_t<std::is_void_v<R>, int, R>> p;
  auto fut = p.get_future();
  bool posted = mux.post([&] {
    if constexpr (std::is_void_v<R>) {
      f();
      p.set_value(0);
    } else {
      p.set_value(f());
    }
  });
  EXPECT_TRUE(posted);
  if constexpr (std::is_void_v<R>) {
    fut.get();
  } else {
    return fut.get();
  }
}

}  // namespace ambrel::rtc::testing
