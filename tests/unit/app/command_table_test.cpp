/*
 * Pins the command table as a whole: its size, the uniqueness of its names, the split between
 * synchronous and asynchronous commands, and the number of commands in each subsystem. Lookup by
 * name is checked against the same table and must be exact to the byte. The numbers are written
 * out here, so adding, removing or moving a command means updating them together.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "commands/command_table.h"

namespace brimlet::commands {
namespace {

TEST(CommandTable, Holds333UniqueNamesOf21SynchronousCommands) {
  auto table = command_table();
  EXPECT_EQ(table.size(), 333u);
  std::set<std::string_view> names;
  std::size_t synchronous = 0;
  // The loop takes references because the lookup result is compared by address; a copy of the
  // entry would never match.
  for (const auto& spec : table) {
    EXPECT_TRUE(names.insert(spec.name).second) << "duplicate " << spec.name;
    if (spec.kind == CommandKind::synchronous) ++synchronous;
    EXPECT_EQ(find_command(spec.name), &spec);
  }
  EXPECT_EQ(synchronous, 21u);
}

TEST(CommandTable, CountsPerSubsystemAndSpotChecks) {
  std::map<int, int> per_subsystem;
  for (const auto& spec : command_table()) ++per_subsystem[spec.subsystem];
  // The whole maps are compared, so a subsystem number that is new or gone fails too. The counts
  // add up to 333; a command moved between subsystems keeps that total but changes two entries
  // here.
  const std::map<int, int> expected{{1, 9},   {2, 8},   {3, 12},  {7, 6},   {9, 25},  {10, 6},  {11, 7},  {13, 19},
                                    {14, 4},  {15, 2},  {16, 1},  {18, 9},  {19, 2},  {20, 25}, {21, 9},  {23, 3},
                                    {24, 10}, {25, 9},  {28, 3},  {29, 26}, {30, 19}, {31, 2},  {32, 6},  {33, 16},
                                    {35, 8},  {38, 22}, {39, 1},  {40, 12}, {41, 13}, {42, 33}, {43, 6}};
  EXPECT_EQ(per_subsystem, expected);

  struct Spot {
    std::string_view name;
    int subsystem;
    CommandKind kind;
  } spots[] = {
      {"greet", 1, CommandKind::synchronous},
      {"prepare_app_exit", 1, CommandKind::asynchronous},
      {"set_active_mail_folder", 7, CommandKind::synchronous},
      {"get_message", 9, CommandKind::asynchronous},
      {"report_frontend_event", 30, CommandKind::synchronous},
      {"get_image_proxy_token", 39, CommandKind::synchronous},
      {"delete_event_cmd", 18, CommandKind::asynchronous},
      {"set_app_password", 42, CommandKind::asynchronous},
      {"refresh_ou_calendar_ous", 43, CommandKind::asynchronous},
  };
  for (const auto& spot : spots) {
    const CommandSpec* spec = find_command(spot.name);
    ASSERT_NE(spec, nullptr) << spot.name;
    EXPECT_EQ(spec->subsystem, spot.subsystem) << spot.name;
    EXPECT_EQ(spec->kind, spot.kind) << spot.name;
  }
}

TEST(CommandTable, LookupIsAnExactByteComparison) {
  // The explicit length 12 keeps the zero byte after the 11 letters; built from the bare literal,
  // the view would end before it and equal the real name.
  const std::string_view not_names[] = {"Get_message", "get_message ", " get_message", "get_messages", "get_messag",
                                        "GET_MESSAGE", "", std::string_view("get_message\0", 12), "plugin:dialog|message"};
  for (auto name : not_names) EXPECT_EQ(find_command(name), nullptr) << name;
  EXPECT_NE(find_command("get_message"), nullptr);
}

}  // namespace
}  // namespace brimlet::commands
