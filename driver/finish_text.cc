/*
 * Turns values, a template and a command setting into finished text in left-to-right passes that
 * keep no state between calls.
 */
#include "driver/finish_text.h"

#include <cstdio>

std::string JsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}

namespace {

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The length of the variable reference "$(name)" at the start of text, or 0.
size_t VariableLength(std::string_view text) {
  if (text.size() < 4 || text[0] != '$' || text[1] != '(') return 0;
  size_t i = 2;
  while (i < text.size() && IsNameChar(text[i])) i++;
  // "$(body)" gives 7; "$()", "$(a1)" and an unclosed "$(body" give 0 and are copied as plain
  // text.
  return i > 2 && i < text.size() && text[i] == ')' ? i + 1 : 0;
}

}  // namespace

std::string ExpandTemplate(std::string_view tmpl,
                           const std::vector<std::pair<std::string, std::string>>& variables) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t len = VariableLength(tmpl.substr(i));
    if (len == 0) {
      out += tmpl[i++];
      continue;
    }
    const std::string_view ref = tmpl.substr(i, len);
    const std::string* value = nullptr;
    // The names in the list include "$(" and ")". If a name occurs twice, the last entry wins.
    for (const auto& [name, text] : variables) {
      if (name == ref) value = &text;
    }
    out += value ? std::string_view(*value) : ref;
    i += len;
  }
  return out;
}

// For example, a "b c";; d gives two commands: {a, b c} and {d}. Blanks and ";" inside quotes are
// plain text, and an unclosed quote reaches to the end.
std::vector<std::vector<std::string>> SplitCommands(std::string_view text) {
  std::vector<std::vector<std::string>> commands(1);
  std::string token;
  bool quoted = false, inToken = false;
  auto endToken = [&] {
    if (inToken) commands.back().push_back(token);
    token.clear();
    inToken = false;
  };
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inToken = true;  // "" is an empty argument
    } else if (!quoted && (c == ' ' || c == '\t')) {
      endToken();
    } else if (!quoted && c == ';') {
      endToken();
      if (!commands.back().empty()) commands.emplace_back();
    } else {
      token += c;
      inToken = true;
    }
  }
  endToken();
  // The list starts with one open command, and a trailing ";" opens another; if it got no words it
  // is removed, so empty text gives an empty list.
  if (commands.back().empty()) commands.pop_back();
  return commands;
}
