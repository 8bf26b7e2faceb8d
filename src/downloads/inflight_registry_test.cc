/*
 * Drives the registry through its public interface and checks three things together: the result of
 * each call, the state of the shared entry and the captured log lines. The first two tests follow
 * one checksum through adding and removing; the last has many threads contend for a few checksums.
 * The fixture builds a new registry and log capture for each test, so counts start from nothing.
 */
#include <thread>

#include <gtest/gtest.h>

#include "store/package_table.h"
#include "downloads/inflight_registry.h"
#include "testing/store_support.h"

namespace gw::downloads {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [log, lines] = testing::CapturingLogger("gw_cache_registry");
    lines_ = lines;
    reg_ = NewDownloadingCache(log);
  }
  std::shared_ptr<testing::CaptureWriter> lines_;
  std::shared_ptr<model::DownloadingCache> reg_;
};

TEST_F(RegistryTest, UrlsOfOneChecksumShareOneEntry) {
  ASSERT_TRUE(reg_->AddEntry("abc", "http://a/1").ok());
  ASSERT_TRUE(reg_->AddEntry("abc", "http://a/2").ok());
  EXPECT_EQ(reg_->AddEntry("abc", "http://a/1").Text(), "already exists");

  auto entry = reg_->GetEntry("abc");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ((*entry)->Urls, (std::vector<std::string>{"http://a/1", "http://a/2"}));
  // The refused duplicate must not count: three calls, two registered URLs.
  EXPECT_EQ((*entry)->Wg.Count(), 2);
  EXPECT_TRUE(reg_->HasUrl("abc", "http://a/2"));
  EXPECT_FALSE(reg_->HasUrl("ABC", "http://a/2"));  // checksums are exact
  EXPECT_FALSE(reg_->GetEntry("ABC").has_value());

  EXPECT_TRUE(lines_->Has(" abc ") && lines_->Has("AddEntry: created new entry with checksum abc url http://a/1 \n"));
  EXPECT_TRUE(lines_->Has("AddEntry: added url in existing list, checksum abc url http://a/2 \n"));
  EXPECT_TRUE(lines_->Has("AddEntry: not added, already exists, checksum abc url http://a/1 \n"));
  EXPECT_TRUE(lines_->Has("GetEntry: not found checksum ABC"));
  EXPECT_TRUE(lines_->Has("GetEntry: checksum abc entry &{"));
}

TEST_F(RegistryTest, RemovingTheLastUrlDropsTheEntry) {
  ASSERT_TRUE(reg_->AddEntry("abc", "u1").ok());
  ASSERT_TRUE(reg_->AddEntry("abc", "u2").ok());
  // Held across the removals below, so the test can watch the count fall even after the registry
  // has dropped the entry.
  auto entry = *reg_->GetEntry("abc");

  EXPECT_EQ(reg_->RemoveEntry("abc", "u3").Text(), "not found");  // changes nothing
  EXPECT_EQ(entry->Wg.Count(), 2);
  EXPECT_TRUE(lines_->Has("INFO   RemoveEntry: not found checksum abc url u3"));
  EXPECT_EQ(reg_->RemoveEntry("zzz", "u1").Text(), "not found");
  EXPECT_TRUE(lines_->Has("RemoveEntry: not found checksum zzz\n"));

  ASSERT_TRUE(reg_->RemoveEntry("abc", "u1").ok());
  EXPECT_EQ(entry->Urls, std::vector<std::string>{"u2"});
  EXPECT_EQ(entry->Wg.Count(), 1);
  // One URL is still registered, so the short wait must time out; after the last removal the same
  // wait succeeds.
  EXPECT_FALSE(entry->Wg.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_TRUE(lines_->Has("RemoveEntry: removed url from list checksum abc updated urls [u2]"));

  ASSERT_TRUE(reg_->RemoveEntry("abc", "u2").ok());
  EXPECT_TRUE(entry->Wg.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_EQ(reg_->GetEntry("abc").error().Text(), "not found");
  EXPECT_TRUE(lines_->Has("RemoveEntry: deleted checksum entry abc"));

  // A later registration makes a fresh entry; holders of the old one keep it.
  ASSERT_TRUE(reg_->AddEntry("abc", "u1").ok());
  auto fresh = *reg_->GetEntry("abc");
  // Reusing the old entry would hand a new download the finished state of the earlier one.
  EXPECT_NE(fresh, entry);
  EXPECT_FALSE(fresh->IsSuccess);
  EXPECT_FALSE(fresh->Ctx->IsCancelled());
}

// Each thread has its own URL, so no AddEntry may meet a duplicate, while eight threads over three
// checksums keep creating, sharing and dropping the same entries.
TEST_F(RegistryTest, ConcurrentAddAndRemoveFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string url = "http://u/" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string sum = "sum" + std::to_string(i % 3);
        // Counted in an atomic and checked once after the join, so that a thread finishes its
        // rounds whatever fails.
        if (!reg_->AddEntry(sum, url).ok()) ++failures;
        if (!reg_->HasUrl(sum, url)) ++failures;
        auto entry = reg_->GetEntry(sum);
        // The thread's own URL is still registered here, so the entry must exist whatever the
        // others remove.
        if (!entry) ++failures;
        if (!reg_->RemoveEntry(sum, url).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every add was paired with a removal, so an entry left over means a lost update.
  for (const char* sum : {"sum0", "sum1", "sum2"}) EXPECT_FALSE(reg_->GetEntry(sum).has_value());
}

}  // namespace
}  // namespace gw::downloads
