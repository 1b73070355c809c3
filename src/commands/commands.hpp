#pragma once
// Remote command execution: the compiler and validators, the policy and the executor.
#include "commands/commands_compiler.hpp"
#include "commands/commands_executor.hpp"
#include "commands/commands_policy.hpp"
