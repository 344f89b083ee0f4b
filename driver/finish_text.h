// The texts of the finish actions: the web hook's JSON escaping and template expansion, and how
// a command setting is cut into programs and their arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Escapes text for a JSON string: tab, line feed, double quote, slash and backslash get a
// backslash (tab and line feed as \t and \n), a carriage return is dropped, and the other
// control characters become \u00XX so that the result is always valid JSON.
std::string JsonEscape(std::string_view text);

// Replaces each $(name) of the template (name: letters and '_') whose whole text is one of the
// variables by its value; any other $(...) stays as written. Values are inserted as they are
// and never scanned again.
std::string ExpandTemplate(std::string_view tmpl,
                           const std::vector<std::pair<std::string, std::string>>& variables);

// Cuts a command setting into commands at ";" and each command into its arguments at blanks;
// double quotes group text (and are removed). Empty commands are left out.
std::vector<std::vector<std::string>> SplitCommands(std::string_view text);
