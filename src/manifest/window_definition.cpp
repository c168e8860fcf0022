#include "manifest/window_definition.h"

#include "manifest/identity.h"

namespace brimlet::manifest {
namespace {

WindowDefinition main_definition() {
  WindowDefinition main;
  main.label = "main";
  main.create = false;  // the setup hook builds it once the database is open
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1280;
  main.height = 800;
  main.min_width = 960;
  main.min_height = 600;
  main.drag_drop_enabled = false;  // dropped files are the page's own business
  return main;
}

const WindowDefinition kDefinitions[] = {main_definition()};

}  // namespace

std::span<const WindowDefinition> window_definitions() { return kDefinitions; }

const WindowDefinition* find_window_definition(std::string_view label) {
  for (const auto& definition : kDefinitions)
    if (definition.label == label) return &definition;
  return nullptr;
}

}  // namespace brimlet::manifest
