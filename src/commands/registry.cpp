#include "commands/registry.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "logging/log.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands";

[[noreturn]] void registration_failure(const std::string& message) {
  logging::error(kTarget, "[registry] {}", message);
  std::fprintf(stderr, "command registration failed: %s\n", message.c_str());
  std::abort();
}

}  // namespace

void Registry::add_sync(std::string_view name, std::vector<Param> params, SyncBody body, Needs needs) {
  Entry entry;
  entry.params = std::move(params);
  entry.needs = needs;
  entry.sync = std::move(body);
  add(name, CommandKind::synchronous, std::move(entry));
}

void Registry::add_async(std::string_view name, std::vector<Param> params, AsyncBody body, Needs needs) {
  Entry entry;
  entry.params = std::move(params);
  entry.needs = needs;
  entry.async = std::move(body);
  add(name, CommandKind::asynchronous, std::move(entry));
}

void Registry::add(std::string_view name, CommandKind kind, Entry entry) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) registration_failure(fmt::format("`{}` is not a command of the table", name));
  if (spec->kind != kind)
    registration_failure(fmt::format("`{}` is registered as {} but the table says {}", name,
                                     kind == CommandKind::synchronous ? "synchronous" : "asynchronous",
                                     spec->kind == CommandKind::synchronous ? "synchronous" : "asynchronous"));
  if (!entry.sync && !entry.async) registration_failure(fmt::format("`{}` is registered without a body", name));
  entry.spec = spec;
  if (!entries_.emplace(spec->name, std::move(entry)).second)
    registration_failure(fmt::format("`{}` is registered twice", name));
}

const Registry::Entry* Registry::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace brimlet::commands
