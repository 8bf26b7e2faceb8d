#include "store/stored_record.h"

#include <gtest/gtest.h>

#include "testing/bench_records.h"
#include "testing/store_support.h"

namespace gw::store {
namespace {

using model::PackageDetails;
using Word = StoredRecord::StatusWord;

Word WordOf(std::string_view status) {
  if (status == model::kDownloading) return Word::kDownloading;
  if (status == model::kDownloaded) return Word::kDownloaded;
  if (status == model::kBlacklisted) return Word::kBlacklisted;
  if (status == model::kDoesNotExists) return Word::kDoesNotExists;
  return Word::kOther;
}

// Every record comes back whole, also into a value that held another record,
// and the fields the table reads without expanding agree with it.
TEST(StoredRecord, KeepsEveryFieldOfEveryShape) {
  PackageDetails dirty = gw::testing::RealisticRecord(7);
  dirty.ErrorMessage = std::string(300, 'z');
  dirty.Status = "Leftover";
  for (const PackageDetails& p : gw::testing::RecordsOfEveryShape()) {
    SCOPED_TRACE(p.FileLocation + " status '" + p.Status + "'");
    const RecordRef r = StoredRecord::Make(p);
    EXPECT_EQ(r->Expand(), p);
    PackageDetails into = dirty;
    r->ExpandInto(into);
    EXPECT_EQ(into, p);
    EXPECT_EQ(r->FileLocation(), p.FileLocation);
    EXPECT_EQ(r->Checksum(), p.Checksum);
    EXPECT_EQ(r->StatusText(), p.Status);
    EXPECT_EQ(r->Status(), WordOf(p.Status));
    EXPECT_EQ(r->Deleted(), p.Deleted);
    EXPECT_EQ(r->FileSizeInBytes(), p.FileSizeInBytes);
    EXPECT_EQ(r->DownloadTimeStampUTC(), p.DownloadTimeStampUTC);
    EXPECT_EQ(r->LastAccessedTimeStampUTC(), p.LastAccessedTimeStampUTC);
  }
}

// Texts found inside the file location or the headers take no bytes of their
// own: a record as downloads make it costs its numbers, spans, location and
// headers only.
TEST(StoredRecord, TextsInsideOthersAreNotStoredTwice) {
  PackageDetails p = gw::testing::Package("/srv/dl/MD5/0123456789abcdef0123456789abcdef/pkg.bin");
  p.Checksum = "0123456789abcdef0123456789abcdef";
  p.Filename = "pkg.bin";
  p.RequestedURL = "http://127.0.0.1:8080/pkgs/pkg.bin";
  p.Headers = R"({"Checksumtype":["MD5"],"Checksumvalue":[")" + p.Checksum + R"("],"Url":[")" + p.RequestedURL +
              R"("]})";
  PackageDetails without = p;
  for (std::string* t : {&without.Checksum, &without.HashAlgorithm, &without.RequestedURL, &without.Filename,
                         &without.DownloadPath}) {
    t->clear();
  }
  const RecordRef r = StoredRecord::Make(p);
  EXPECT_EQ(r->Expand(), p);
  EXPECT_EQ(r->AllocatedBytes(), StoredRecord::Make(without)->AllocatedBytes());
}

// References share one record; it lives until the last goes.
TEST(StoredRecord, ReferencesShareTheRecord) {
  RecordRef a = StoredRecord::Make(gw::testing::Package("/srv/dl/a"));
  RecordRef b = a;
  RecordRef c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(a, c);
  a = nullptr;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->FileLocation(), "/srv/dl/a");
}

}  // namespace
}  // namespace gw::store
