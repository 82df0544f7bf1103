// Allocation failures: every allocation the library makes during a call is
// failed in turn (operator new, and malloc through the linker's --wrap), and
// each time the call must end in its documented way without leaking.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "pathgraph_test_util.h"

using pathgraph_test::Graph;

namespace {

// Allocation count since arming; the allocation numbered fail_at fails.
struct Injector {
  bool armed = false;
  long seen = 0;
  long fail_at = 0;
  long live_news = 0;  // operator new blocks not yet deleted
  bool failed = false;

  bool should_fail() {
    if (!armed) return false;
    if (++seen == fail_at) {
      failed = true;
      return true;
    }
    return false;
  }
};
Injector injector;

}  // namespace

extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __wrap_malloc(std::size_t size) {
  return injector.should_fail() ? nullptr : __real_malloc(size);
}

void* operator new(std::size_t size) {
  if (injector.should_fail()) throw std::bad_alloc();
  void* block = __real_malloc(size ? size : 1);  // one count per allocation
  if (!block) throw std::bad_alloc();
  ++injector.live_news;
  return block;
}
// The replacement new above takes its blocks from malloc, so free is right here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
  if (block) --injector.live_news;
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

// Arms the injector for one call so that its n-th allocation fails.
class AllocationFailure : public testing::Test {
 protected:
  template <class Call>
  void run_failing(long n, Call call) {
    injector.seen = 0;
    injector.fail_at = n;
    injector.failed = false;
    injector.armed = true;
    call();
    injector.armed = false;
  }
  void TearDown() override { injector.armed = false; }

  // A square with a diagonal: the search allocates work arrays, heap and
  // route nodes.
  static void describe(Graph& g) {
    g.vertex({0.0f, 0.0f, 0.0f});
    g.vertex({1.0f, 0.0f, 0.0f});
    g.vertex({1.0f, 1.0f, 0.0f});
    g.vertex({0.0f, 1.0f, 0.0f});
    g.edge(0, 1);
    g.edge(1, 2);
    g.edge(2, 3);
    g.edge(3, 0);
    g.edge(0, 2);
  }
};

TEST_F(AllocationFailure, SearchEndsWithBadAllocOrTheNullArrayMessage) {
  Graph g;
  describe(g);
  g.build();
  const std::vector<uint32_t> expected = g.route(1, 3).ids;
  ASSERT_EQ(expected.size(), 3u);

  bool saw_null_array = false, saw_bad_alloc = false;
  for (long n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << n);
    ASSERT_LT(n, 1000) << "the search never stopped allocating";
    uint32_t sentinel = 99;
    uint32_t* route = &sentinel;
    int32_t count = -5;
    float length = -5.0f;
    uint32_t* returned = &sentinel;
    bool threw = false;
    const long live_before = injector.live_news;
    testing::internal::CaptureStdout();
    run_failing(n, [&] {
      try {
        returned = GRAPH_do_astar(g.handle(), 1, 3, &route, &count, &length);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(injector.live_news, live_before) << "operator new blocks leaked";
    if (!injector.failed) {
      EXPECT_FALSE(threw);
      EXPECT_EQ(out, "");
      EXPECT_EQ(std::vector<uint32_t>(route, route + count), expected);
      std::free(route);
      break;
    }
    if (threw) {
      saw_bad_alloc = true;
      EXPECT_EQ(out, "");
      EXPECT_EQ(route, &sentinel);
      EXPECT_EQ(count, -5);
      EXPECT_EQ(length, -5.0f);
    } else {
      // Only the result array comes from malloc.
      saw_null_array = true;
      EXPECT_EQ(out, "ptr == NULL!\n");
      EXPECT_EQ(returned, nullptr);
      EXPECT_EQ(route, nullptr);
      EXPECT_EQ(count, 0);
      EXPECT_EQ(length, -5.0f);
    }
  }
  EXPECT_TRUE(saw_bad_alloc);
  EXPECT_TRUE(saw_null_array);
}

// A failed build, the coordinate table's malloc included, raises bad_alloc
// and leaves the handle as if never built; the next build succeeds.
TEST_F(AllocationFailure, FailedBuildLeavesAnUnbuiltHandle) {
  for (bool rebuild : {false, true}) {
    for (long n = 1;; ++n) {
      SCOPED_TRACE(testing::Message()
                   << (rebuild ? "rebuild" : "first build") << ", failing allocation " << n);
      ASSERT_LT(n, 1000);
      Graph g;
      describe(g);
      if (rebuild) g.build();
      const long live_before = injector.live_news;
      bool threw = false;
      run_failing(n, [&] {
        try {
          GRAPH_build(g.handle());
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      });
      if (!injector.failed) {
        EXPECT_FALSE(threw);
        EXPECT_EQ(g.route(0, 2).count, 2);
        break;
      }
      EXPECT_TRUE(threw);
      EXPECT_LE(injector.live_news, live_before) << "a failed build kept memory";
      EXPECT_EQ(g.route(0, 2).count, 0);
      EXPECT_EQ(g.nearest({1.0f, 1.0f, 0.0f}), std::make_pair(0u, 0u));
      g.build();
      EXPECT_EQ(g.route(0, 2).ids, (std::vector<uint32_t>{0, 2}));
    }
  }
}

TEST_F(AllocationFailure, NewAndAddsRaiseBadAlloc) {
  bool threw = false;
  testing::internal::CaptureStdout();
  run_failing(1, [&] {
    try {
      GRAPH_new();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(threw);

  Graph g;
  for (int which = 0; which < 2; ++which) {
    threw = false;
    run_failing(1, [&] {
      try {
        if (which == 0)
          GRAPH_add_vertex(g.handle(), 1.0f, 2.0f, 3.0f);
        else
          GRAPH_add_edge(g.handle(), 0, 1);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    });
    EXPECT_TRUE(threw) << (which == 0 ? "add_vertex" : "add_edge");
  }
  // Neither failed add left a record behind: two vertices, no edge.
  g.vertex({0.0f, 0.0f, 0.0f});
  g.vertex({5.0f, 0.0f, 0.0f});
  g.build();
  EXPECT_EQ(g.route(1, 1).count, 1);
  EXPECT_EQ(g.route(2, 2).count, 0);
  EXPECT_EQ(g.route(0, 1).count, 0);
}

}  // namespace
