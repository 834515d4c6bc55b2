/*
 * Checks node names, namespaces and topic names against the ROS 2 naming rules and turns relative
 * or private topic names into absolute ones. Each validator returns the first problem it finds,
 * with the index where it occurs. ExpandTopicName validates its three inputs and substitutes "~"
 * and the braced keys. It then prefixes the namespace if the result is still relative and
 * validates the result as a full name.
 */
#include "platform/ros2/names.h"

#include <cctype>

namespace ros2 {
namespace {

// The cast keeps isalnum defined for bytes above 127. isDigit compares directly, so only ASCII
// digits count.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// rmw's limits: 255 less room for the "rt"/"rq"/"rr" prefixes and suffixes.
constexpr size_t kMaxTopicLength = 247;
constexpr size_t kMaxNodeNameLength = 255;
constexpr size_t kMaxNamespaceLength = 245;

common::Error invalid(const char* what, size_t index) {
  return common::Errorf("%s, at index %d", what, static_cast<int>(index));
}

}  // namespace

common::Error ValidateNodeName(std::string_view name) {
  if (name.empty()) return common::Error::New("node name must not be empty");
  for (size_t i = 0; i < name.size(); i++) {
    // Characters are checked before the leading digit and the length, so "1a-b" reports the '-' at
    // index 2.
    if (!isAlnum(name[i]) && name[i] != '_')
      return invalid("node name must not contain characters other than alphanumerics or '_'", i);
  }
  if (isDigit(name[0])) return invalid("node name must not start with a number", 0);
  if (name.size() > kMaxNodeNameLength)
    return common::Errorf("node name length should not exceed '%d'", static_cast<int>(kMaxNodeNameLength));
  return {};
}

common::Error ValidateNamespace(std::string_view ns) {
  if (ns.empty()) return common::Error::New("namespace must not be empty");
  if (ns[0] != '/') return invalid("namespace must be absolute, it must lead with a '/'", 0);
  // "/" alone is the root namespace and is allowed; "/a/" is rejected at its last index.
  if (ns.size() > 1 && ns.back() == '/')
    return invalid("namespace must not end with a '/', unless only a '/'", ns.size() - 1);
  for (size_t i = 0; i < ns.size(); i++) {
    char c = ns[i];
    if (!isAlnum(c) && c != '_' && c != '/')
      return invalid("namespace must not contain characters other than alphanumerics, '_', or '/'", i);
    // Looks one character past each slash, so "/a//b" and "/a/1b" both fail at index 3.
    if (c == '/' && i + 1 < ns.size()) {
      if (ns[i + 1] == '/') return invalid("namespace must not contain repeated '/'", i + 1);
      if (isDigit(ns[i + 1])) return invalid("namespace must not have a token that starts with a number", i + 1);
    }
  }
  if (ns.size() > kMaxNamespaceLength)
    return common::Errorf("namespace should not exceed '%d'", static_cast<int>(kMaxNamespaceLength));
  return {};
}

common::Error ValidateTopicName(std::string_view t) {
  if (t.empty()) return invalid("topic name must not be empty string", 0);
  if (t.back() == '/') return invalid("topic name must not end with a forward slash", t.size() - 1);
  bool inBrace = false;
  size_t braceStart = 0;
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (c == '~') {
      // "~" alone and "~/x" pass; "a~" fails at index 1 and "~x" fails at index 0.
      if (i != 0) return invalid("topic name must not have tilde '~' unless it is the first character", i);
      if (t.size() > 1 && t[1] != '/')
        return invalid("topic name must not have a tilde '~' that is not followed by a forward slash", i);
      continue;
    }
    if (c == '{') {
      // Only one level of braces is tracked, so a nested '{' counts as unbalanced.
      if (inBrace) return invalid("topic name must not have unmatched (unbalanced) curly braces '{}'", i);
      inBrace = true;
      braceStart = i;
      continue;
    }
    if (c == '}') {
      if (!inBrace) return invalid("topic name must not have unmatched (unbalanced) curly braces '{}'", i);
      inBrace = false;
      continue;
    }
    if (inBrace) {
      if (!isAlnum(c) && c != '_')
        return invalid("topic name substitution must not contain characters other than alphanumerics or '_'", i);
      // braceStart + 1 is the first character inside the braces, so "{1a}" fails at index 1.
      if (i == braceStart + 1 && isDigit(c)) return invalid("topic name substitution must not start with a number", i);
      continue;
    }
    if (!isAlnum(c) && c != '_' && c != '/')
      return invalid("topic name must not contain characters other than alphanumerics, '_', '~', '{', or '}'", i);
    if (isDigit(c) && (i == 0 || t[i - 1] == '/'))
      return invalid("topic name token must not start with a number", i);
  }
  // An unclosed brace is reported at the '{' that opened it, e.g. "a{b" at index 1.
  if (inBrace) return invalid("topic name must not have unmatched (unbalanced) curly braces '{}'", braceStart);
  return {};
}

common::Error ValidateFullTopicName(std::string_view t) {
  if (t.empty()) return invalid("topic name must not be empty", 0);
  if (t[0] != '/') return invalid("topic name must be absolute, it must lead with a '/'", 0);
  if (t.back() == '/') return invalid("topic name must not end with a forward slash", t.size() - 1);
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (!isAlnum(c) && c != '_' && c != '/')
      return invalid("topic name must not contain characters other than alphanumerics, '_', or '/'", i);
    if (c == '/' && i + 1 < t.size()) {
      if (t[i + 1] == '/') return invalid("topic name must not contain repeated '/'", i + 1);
      if (isDigit(t[i + 1])) return invalid("topic name must not have a token that starts with a number", i + 1);
    }
  }
  if (t.size() > kMaxTopicLength)
    return common::Errorf("topic length should not exceed '%d'", static_cast<int>(kMaxTopicLength));
  return {};
}

common::Result<std::string> ExpandTopicName(std::string_view topic, std::string_view nodeName,
                                            std::string_view nodeNamespace) {
  if (common::Error err = ValidateNodeName(nodeName)) return err;
  if (common::Error err = ValidateNamespace(nodeNamespace)) return err;
  if (common::Error err = ValidateTopicName(topic)) return err;

  const std::string ns(nodeNamespace);
  // The root namespace needs no extra slash: node "cam" under "/" gives "/cam", and under "/robot"
  // it gives "/robot/cam".
  const std::string nodeFqn = ns == "/" ? "/" + std::string(nodeName) : ns + "/" + std::string(nodeName);

  std::string out;
  size_t i = 0;
  if (topic[0] == '~') {
    out = nodeFqn;
    i = 1;
  }
  while (i < topic.size()) {
    if (topic[i] == '{') {
      // Validation has paired every '{' with a later '}', so end is never npos here.
      size_t end = topic.find('}', i);
      std::string_view key = topic.substr(i + 1, end - i - 1);
      if (key == "node") {
        out += nodeName;
      } else if (key == "ns" || key == "namespace") {
        out += ns;
      } else {
        // Only "node", "ns" and "namespace" are known keys; "{foo}" is rejected and the whole
        // braced text is quoted in the error.
        return common::Errorf("unknown substitution: %s", std::string(topic.substr(i, end - i + 1)));
      }
      i = end + 1;
    } else {
      out.push_back(topic[i++]);
    }
  }
  // Node "cam" in "/robot": "img" gives "/robot/img", "~/img" gives "/robot/cam/img", and
  // "{node}/raw" gives "/robot/cam/raw".
  if (out.empty() || out[0] != '/') out = (ns == "/" ? "/" : ns + "/") + out;
  // Checks the expanded name again, including the length limit, which substitution can push past.
  if (common::Error err = ValidateFullTopicName(out)) return err;
  return out;
}

}  // namespace ros2
