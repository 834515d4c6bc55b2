// ROS 2 name rules: node names, namespaces and topic names, validated and
// expanded as rcl and rmw do it, with their error texts.
//
// A topic name may be relative ("camera", resolved under the namespace),
// absolute ("/camera"), private ("~/camera", under the node) and may carry
// the substitutions "{node}", "{ns}" and "{namespace}". The expanded name
// must then be a valid fully qualified name ("/a/b", no trailing or repeated
// "/", tokens not starting with a digit, at most 247 characters).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ros2 {

common::Error ValidateNodeName(std::string_view name);
common::Error ValidateNamespace(std::string_view ns);
// The input form, before expansion.
common::Error ValidateTopicName(std::string_view topic);
// The fully qualified form, after expansion.
common::Error ValidateFullTopicName(std::string_view topic);

// Validates `topic`, expands it for the node `nodeName` in `nodeNamespace`
// and validates the result.
common::Result<std::string> ExpandTopicName(std::string_view topic, std::string_view nodeName,
                                            std::string_view nodeNamespace);

}  // namespace ros2
