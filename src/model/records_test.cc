#include "model/records.h"

#include <gtest/gtest.h>

namespace gw::model {
namespace {

// Half a second, given in nanoseconds; it must print as ".5" with the trailing zeros dropped.
const Time kT1 = Time::Date(2026, 12, 15, 10, 30, 0, 500000000);

TEST(PackageDetailsJson, OmitsEmptyMembersButAlwaysWritesTimes) {
  PackageDetails p;
  p.Checksum = "abc";
  p.FileLocation = "/d/MD5/abc/f.bin";
  p.Status = std::string(kDownloading);
  p.DownloadTimeStampUTC = kT1;
  // LastAccessedTimeStampUTC was never set, yet its key is expected with the year 1 value, while
  // unset texts and counts leave no trace.
  EXPECT_EQ(ToJSON(p),
            R"({"checksum":"abc","fileLocation":"/d/MD5/abc/f.bin","downloadTimeStampUTC":"2026-12-15T10:30:00.5Z",)"
            R"("lastAccessedTimeStampUTC":"0001-01-01T00:00:00Z","status":"Downloading"})");
}

TEST(PackageDetailsJson, FullRecordRoundTripsInRecordOrder) {
  // Every member has a non-empty, non-zero value so that none is omitted. The URL holds all three
  // characters that need escaping, and 1 << 40 does not fit in 32 bits, which would expose a
  // narrowed size.
  const PackageDetails p{.Checksum = "c",
                         .HashAlgorithm = "MD5",
                         .RequestedURL = "http://h/a?x=1&y=<2>",
                         .Filename = "a",
                         .FileSizeInBytes = 1LL << 40,
                         .FileLocation = "/d/a",
                         .DownloadTimeStampUTC = kT1,
                         .LastAccessedTimeStampUTC = Time::Date(2026, 1, 2, 3, 4, 5, 123456789),
                         .Status = "Blacklisted",
                         .DownloadRetryCount = 3,
                         .ServeCount = 7,
                         .Deleted = true,
                         .ErrorCode = "E",
                         .HTTPStatus = 404,
                         .ErrorMessage = "m",
                         .Headers = R"({"A":["1"]})",
                         .DownloadPath = "/d"};
  const std::string text = ToJSON(p);
  EXPECT_EQ(text,
            R"({"checksum":"c","hashAlgorithm":"MD5","requestedURL":"http://h/a?x=1\u0026y=\u003c2\u003e",)"
            R"("filename":"a","fileSizeInBytes":1099511627776,"fileLocation":"/d/a",)"
            R"("downloadTimeStampUTC":"2026-12-15T10:30:00.5Z","lastAccessedTimeStampUTC":"2026-01-02T03:04:05.123456789Z",)"
            R"("status":"Blacklisted","downloadRetryCount":3,"serveCount":7,"deleted":true,"errorCode":"E",)"
            R"("httpStatus":404,"errorMessage":"m","headers":"{\"A\":[\"1\"]}","downloadPath":"/d"})");
  PackageDetails back;
  ASSERT_TRUE(FromJSON(text, back).ok());
  // Equality covers all members, so one missing from either the encoder or the decoder shows up
  // here.
  EXPECT_EQ(back, p);
}

TEST(PackageDetailsJson, ReadsKeysWithoutRegardToCaseAndReportsBadMembers) {
  PackageDetails p;
  ASSERT_TRUE(FromJSON(R"({"CHECKSUM":"x","ServeCount":2,"DELETED":true})", p).ok());
  EXPECT_EQ(p.Checksum, "x");
  EXPECT_EQ(p.ServeCount, 2);
  EXPECT_TRUE(p.Deleted);

  PackageDetails q;
  // The bad member is decoded between the two good ones; finding the status set afterwards proves
  // that decoding goes on after an error.
  gw::Error err = FromJSON(R"({"checksum":"y","serveCount":"two","status":"Downloaded"})", q);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(q.Checksum, "y");  // the members that decode are kept
  EXPECT_EQ(q.Status, "Downloaded");
  EXPECT_FALSE(FromJSON(R"({"downloadTimeStampUTC":"yesterday"})", q).ok());
  // Valid JSON, but an array: only an object is accepted at the top level.
  EXPECT_FALSE(FromJSON("[1]", q).ok());
}

TEST(PackageStatusJson, OmitsEmptyMembers) {
  EXPECT_EQ(ToJSON(PackageStatus{}), "{}");
  EXPECT_EQ(ToJSON(PackageStatus{.Status = "Downloading", .Code = 202}), R"({"status":"Downloading","code":202})");
}

TEST(ClientDetails, StatisticsRoundTripAndErrors) {
  ClientDetails c{.EndpointId = "ep1"};
  ASSERT_TRUE(c.SetStatistics(ClientStatistics{}).ok());
  // Zero statistics are written in full, unlike the zero code of a PackageStatus.
  EXPECT_EQ(c.Statistics, R"({"totalBytesServed":0,"lastRequestedTimeStampUTC":"0001-01-01T00:00:00Z"})");

  ASSERT_TRUE(c.SetStatistics(ClientStatistics{.TotalBytesServed = 42, .LastRequestedTimeStampUTC = kT1}).ok());
  auto [s, err] = c.GetStatistics();
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(s.TotalBytesServed, 42);
  EXPECT_EQ(s.LastRequestedTimeStampUTC, kT1);

  // Covers empty text, cut-off text, a wrong type after a good member, and text after a complete
  // object. In the third case 5 is stored before the numeric time is refused, so it comes back
  // with the error; the others fail in parsing and leave zero.
  const struct {
    const char* text;
    int64_t bytes;  // decoded before the error
  } bad[] = {{"", 0}, {"{", 0}, {R"({"totalBytesServed":5,"lastRequestedTimeStampUTC":1})", 5}, {"{} x", 0}};
  for (const auto& b : bad) {
    ClientDetails d{.Statistics = b.text};
    auto [got, e] = d.GetStatistics();
    EXPECT_FALSE(e.ok()) << b.text;
    EXPECT_EQ(got.TotalBytesServed, b.bytes) << b.text;
  }
}

TEST(StatisticsJson, ReportCarriesStatisticsAsJsonString) {
  EXPECT_EQ(ToJSON(Statistics{}), "{}");
  Statistics s;
  s.DownloadFolderSizeInBytes = 1048576;
  s.ClientStats.push_back(ClientDetails{.EndpointId = "e", .Statistics = R"({"totalBytesServed":1})"});
  // The inner quotes must be escaped, which shows that the statistics travel as a string and not
  // as a nested object.
  EXPECT_EQ(ToJSON(s),
            R"({"downloadFolderSizeInBytes":1048576,"clientStats":[{"endpointID":"e","statistics":"{\"totalBytesServed\":1}"}]})");
  s.HostedPackages.push_back(PackageDetails{.Checksum = "h"});
  // The time key follows the checksum directly because the members between them are empty and
  // omitted.
  EXPECT_NE(ToJSON(s).find(R"("hostedPackages":[{"checksum":"h","downloadTimeStampUTC")"), std::string::npos);
  EXPECT_EQ(ToJSON(s).find("blacklistedPackages"), std::string::npos);
}

}  // namespace
}  // namespace gw::model
