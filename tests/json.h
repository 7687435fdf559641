// A small JSON tree for the tests: enough to read the configuration an OCI
// runtime generates, change some of its members and write it back. Numbers
// keep the digits they were written with; members keep their order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  // Bool: "true" or "false"; Number: its text; String: the decoded bytes.
  std::string text;
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object

  static Value Bool(bool value) { return {Kind::Bool, value ? "true" : "false", {}, {}}; }
  static Value Number(long value) { return {Kind::Number, std::to_string(value), {}, {}}; }
  static Value String(std::string value) { return {Kind::String, std::move(value), {}, {}}; }
  static Value Strings(const std::vector<std::string>& values);
  static Value Object() { return {Kind::Object, "", {}, {}}; }

  // The member name of an object, added as null when missing (a null value
  // becomes an object first).
  Value& operator[](std::string_view name);
  // Find is the member name, or nullptr.
  [[nodiscard]] const Value* Find(std::string_view name) const;
  void Erase(std::string_view name);
};

// Parse reads one JSON text (white space around it allowed); nothing when
// it is not one.
[[nodiscard]] std::optional<Value> Parse(std::string_view text);

// Write is value as compact JSON text.
[[nodiscard]] std::string Write(const Value& value);

}  // namespace json
