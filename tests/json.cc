#include "tests/json.h"

#include <cstdint>

namespace json {

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text(text) {}

  std::optional<Value> Document() {
    std::optional<Value> value = Any();
    Blanks();
    if (!value.has_value() || at != text.size()) {
      return std::nullopt;
    }
    return value;
  }

 private:
  void Blanks() {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
      ++at;
    }
  }

  bool Take(char c) {
    Blanks();
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }

  bool Word(std::string_view word) {
    if (text.substr(at, word.size()) != word) {
      return false;
    }
    at += word.size();
    return true;
  }

  std::optional<Value> Any() {
    // Nesting is bounded: a configuration is a few levels deep.
    if (++depth > 64) {
      return std::nullopt;
    }
    std::optional<Value> value = One();
    --depth;
    return value;
  }

  std::optional<Value> One() {
    Blanks();
    if (at >= text.size()) {
      return std::nullopt;
    }
    const char c = text[at];
    if (c == '{') {
      return Members();
    }
    if (c == '[') {
      return Items();
    }
    if (c == '"') {
      std::optional<std::string> decoded = StringText();
      if (!decoded.has_value()) {
        return std::nullopt;
      }
      return Value::String(std::move(*decoded));
    }
    if (Word("true")) {
      return Value::Bool(true);
    }
    if (Word("false")) {
      return Value::Bool(false);
    }
    if (Word("null")) {
      return Value{};
    }
    return NumberText();
  }

  std::optional<Value> Members() {
    ++at;
    Value object = Value::Object();
    if (Take('}')) {
      return object;
    }
    do {
      Blanks();
      std::optional<std::string> name = StringText();
      if (!name.has_value() || !Take(':')) {
        return std::nullopt;
      }
      std::optional<Value> member = Any();
      if (!member.has_value()) {
        return std::nullopt;
      }
      object.members.emplace_back(std::move(*name), std::move(*member));
    } while (Take(','));
    if (!Take('}')) {
      return std::nullopt;
    }
    return object;
  }

  std::optional<Value> Items() {
    ++at;
    Value array{Value::Kind::Array, "", {}, {}};
    if (Take(']')) {
      return array;
    }
    do {
      std::optional<Value> item = Any();
      if (!item.has_value()) {
        return std::nullopt;
      }
      array.items.push_back(std::move(*item));
    } while (Take(','));
    if (!Take(']')) {
      return std::nullopt;
    }
    return array;
  }

  std::optional<Value> NumberText() {
    const std::size_t start = at;
    while (at < text.size() &&
           std::string_view("+-.eE0123456789").find(text[at]) != std::string_view::npos) {
      ++at;
    }
    if (at == start) {
      return std::nullopt;
    }
    return Value{Value::Kind::Number, std::string(text.substr(start, at - start)), {}, {}};
  }

  static void PutUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::optional<std::uint32_t> Hex4() {
    if (at + 4 > text.size()) {
      return std::nullopt;
    }
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at++];
      const std::size_t digit =
          std::string_view("0123456789abcdef")
              .find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
      if (digit == std::string_view::npos) {
        return std::nullopt;
      }
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return code;
  }

  std::optional<std::string> StringText() {
    if (at >= text.size() || text[at] != '"') {
      return std::nullopt;
    }
    ++at;
    std::string out;
    while (at < text.size()) {
      const char c = text[at++];
      if (c == '"') {
        return out;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= text.size()) {
        return std::nullopt;
      }
      const char escaped = text[at++];
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          out += escaped;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::optional<std::uint32_t> code = Hex4();
          if (!code.has_value()) {
            return std::nullopt;
          }
          // A surrogate pair is one code point.
          if (*code >= 0xD800 && *code < 0xDC00 && Word("\\u")) {
            std::optional<std::uint32_t> low = Hex4();
            if (!low.has_value() || *low < 0xDC00 || *low >= 0xE000) {
              return std::nullopt;
            }
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          }
          PutUtf8(out, *code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text;
  std::size_t at = 0;
  int depth = 0;
};

void WriteString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

void WriteValue(std::string& out, const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
    case Value::Kind::Number:
      out += value.text;
      break;
    case Value::Kind::String:
      WriteString(out, value.text);
      break;
    case Value::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        out += i == 0 ? "" : ",";
        WriteValue(out, value.items[i]);
      }
      out += ']';
      break;
    case Value::Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        out += i == 0 ? "" : ",";
        WriteString(out, value.members[i].first);
        out += ':';
        WriteValue(out, value.members[i].second);
      }
      out += '}';
      break;
  }
}

}  // namespace

Value Value::Strings(const std::vector<std::string>& values) {
  Value array{Kind::Array, "", {}, {}};
  for (const std::string& one : values) {
    array.items.push_back(String(one));
  }
  return array;
}

Value& Value::operator[](std::string_view name) {
  if (kind == Kind::Null) {
    kind = Kind::Object;
  }
  for (auto& [key, member] : members) {
    if (key == name) {
      return member;
    }
  }
  members.emplace_back(std::string(name), Value{});
  return members.back().second;
}

const Value* Value::Find(std::string_view name) const {
  for (const auto& [key, member] : members) {
    if (key == name) {
      return &member;
    }
  }
  return nullptr;
}

void Value::Erase(std::string_view name) {
  std::erase_if(members, [name](const auto& member) { return member.first == name; });
}

std::optional<Value> Parse(std::string_view text) { return Parser(text).Document(); }

std::string Write(const Value& value) {
  std::string out;
  WriteValue(out, value);
  return out;
}

}  // namespace json
