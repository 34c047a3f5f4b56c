// NotificationObj as scripts see it: a plain object with the fields TimeStamp, Event and
// Object. Only binding registration files include this header (it brings in the engine).
#pragma once

#include <tuple>

#include "library/notification.h"
#include "script/binding.h"

template <>
struct ombrix::script::Record<ombrix::library::Notification> {
  static constexpr auto fields = std::tuple{Field("TimeStamp", &library::Notification::TimeStamp),
                                            Field("Event", &library::Notification::Event),
                                            Field("Object", &library::Notification::Object)};
};
