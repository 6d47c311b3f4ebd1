#pragma once

// Reading the rules file (YAML): its form is checked here, field by field, so that every problem
// is reported as "FILE:LINE: problem" before any rule is used.

#include <memory>
#include <string>
#include <string_view>

#include "agent/rules.h"
#include "base/result.h"

namespace tarnwell::agent {

// Either rules, or the error text naming the file and, when it has one, the line.
using RulesLoad = Result<std::shared_ptr<const RuleSet>>;

// Parses the YAML text of a rules file; `name` stands for the file in error messages and in each
// rule's Where.
RulesLoad ParseRules(std::string_view text, std::string_view name);

// Reads and parses the file at `path`.
RulesLoad LoadRulesFile(const std::string& path);

}  // namespace tarnwell::agent
