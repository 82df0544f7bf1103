// KARVEL_SCOPE=tree under the command: every process of the tree draws on
// one budget, whatever it does to its descriptors, and a process killed in
// the middle of a transfer takes nothing from the others. Transfers are
// downloads from a peer outside the tree; times have generous bounds.
#include <gtest/gtest.h>

#include <regex>

#include "command_util.h"

namespace {

using command::lines;
using command::ratewall;

constexpr long kBytes = 64 * 1024;
constexpr double kRate = 128 * 1024;

// Elapsed seconds of every statistics line of the run, by pid.
std::map<int, double> elapsed_by_pid(const std::string &err) {
  static const std::regex line(
      "ratewall: \\S+\\[(\\d+)\\]: in (\\d+) bytes, .* ([0-9.]+) s, in \\d+ B/s, out \\d+ B/s");
  std::map<int, double> seconds;
  for (const std::string &l : lines(err)) {
    std::smatch m;
    if (std::regex_match(l, m, line) && std::stol(m[2]) > 0)
      seconds[std::stoi(m[1])] = std::stod(m[3]);
  }
  return seconds;
}

TEST(TreeScope, AParentItsChildAndGrandchildShareOneBudget) {
  command::Peer peer(kBytes, 3);
  ASSERT_GT(peer.port(), 0);
  driver::Run run =
      ratewall({"--stats", "-r", "128k", "--", PROBE, "fan", std::to_string(peer.port())}, {}, 30);
  ASSERT_EQ(run.status, 0) << run.err;
  // Three downloads at one rate: three times as long as one alone.
  const double expected = 3 * kBytes / kRate;
  EXPECT_GT(run.seconds, expected * 0.9) << run.err;
  EXPECT_LT(run.seconds, expected * 1.3) << run.err;
  const std::map<int, double> each = elapsed_by_pid(run.err);
  ASSERT_EQ(each.size(), 3u) << run.err;
  // Served in turn, the three end close together.
  double first = 1e9, last = 0;
  for (const auto &p : each) first = std::min(first, p.second), last = std::max(last, p.second);
  EXPECT_LT(last - first, expected * 0.1) << run.err;
}

TEST(TreeScope, AProgramStartedAfterEveryDescriptorWasClosedStillShares) {
  command::Peer peer(kBytes, 2);
  ASSERT_GT(peer.port(), 0);
  const std::string port = std::to_string(peer.port());
  const std::string script =
      driver::fmt("'%s' transfer %s 0 & '%s' closefds-exec '%s' transfer %s 0; wait", PROBE,
                  port.c_str(), PROBE, PROBE, port.c_str());
  driver::Run run = ratewall({"--stats", "-r", "128k", "--", "/bin/sh", "-c", script}, {}, 30);
  ASSERT_EQ(run.status, 0) << run.err;
  const double expected = 2 * kBytes / kRate;
  EXPECT_GT(run.seconds, expected * 0.9) << run.err;
  EXPECT_LT(run.seconds, expected * 1.3) << run.err;
  EXPECT_EQ(elapsed_by_pid(run.err).size(), 2u) << run.err;
}

TEST(TreeScope, AChildKilledMidTransferTakesNothingFromTheNext) {
  command::Peer peer(kBytes, 2);
  ASSERT_GT(peer.port(), 0);
  const std::string port = std::to_string(peer.port());
  // The first download is killed halfway, while it waits for its next turn;
  // the second then runs alone and must get the whole rate at once.
  const std::string script = driver::fmt(
      "'%s' transfer %s 0 & k=$!; sleep 0.25; kill -KILL $k; wait $k; '%s' transfer %s 0", PROBE,
      port.c_str(), PROBE, port.c_str());
  driver::Run run = ratewall({"--stats", "-r", "128k", "--", "/bin/sh", "-c", script}, {}, 30);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.values["received"], std::to_string(kBytes));
  const std::map<int, double> each = elapsed_by_pid(run.err);
  ASSERT_EQ(each.size(), 2u) << run.err;
  // The killed one's line ends where it was killed; the longer one is the
  // second download, alone from its start.
  double survivor = 0;
  for (const auto &p : each) survivor = std::max(survivor, p.second);
  EXPECT_GT(survivor, kBytes / kRate * 0.85) << run.err;
  EXPECT_LT(survivor, kBytes / kRate * 1.2) << run.err;
}

TEST(TreeScope, WithoutItsSegmentAProcessSaysSoAndUsesItsOwnBudget) {
  driver::Run run = driver::run(
      {PROBE, "socket"},
      {"LD_PRELOAD=" + command::preload_with(RATEWALL_LIBRARY), "KARVEL_PACE=stream",
       "KARVEL_SCOPE=tree", "KARVEL_TREE=/nonexistent/segment", "ASAN_OPTIONS=detect_leaks=0"},
      20, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("KARVEL_SCOPE=tree: the tree's segment cannot be opened"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("using process"), std::string::npos) << run.err;
}

}  // namespace
