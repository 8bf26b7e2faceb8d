// Prefetch campaigns: the manifest's rules from a table, and a campaign's
// packages through every state with a scripted admission, the package table
// and the registry of packages in flight; pins, close, and a restart over the
// same store.
#include "downloads/campaigns.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "downloader/downloader.h"
#include "model/layout.h"
#include "testing/fakes.h"
#include "testing/log_capture.h"

namespace gw::downloads {
namespace {

using Kind = Answer::Kind;

// It has to pass the manifest's check of a SHA256 checksum, since the entries built below carry it
// by default. Many packages share this one checksum and are told apart by their URLs alone.
constexpr const char* kSHA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// The 32 hex digits mix lower and upper case on purpose: the md5 row below shows that the parser
// takes both.
constexpr const char* kMD5 = "0123456789abcdef0123456789ABCDEF";

TEST(ManifestTest, ReadsWhatTheRouteTakesAndRefusesTheRest) {
  // 9 characters of prefix and 8 * 1024 of filler give a URL of 8201 characters, just over 8 KiB;
  // the row that uses it must be refused.
  const std::string longURL = "http://h/" + std::string(8 * 1024, 'x');
  // Rows 0 and 5 are read again by index after the loop, so a new row belongs after them, or those
  // indexes must move too.
  const struct {
    std::string body;
    bool ok;
    int packages;  // -1: no list (a state query)
    bool close;
  } cases[] = {
      {R"({"campaign": "c", "packages": [{"url": "http://h/a", "checksumType": "SHA256", "checksumValue": ")" +
           std::string(kSHA) + R"(", "headers": {"x-token": "t", "Accept": ["a", "b"]}}]})",
       true, 1, false},
      {R"({"campaign": "c"})", true, -1, false},
      {R"({"campaign": "c", "packages": null, "close": true})", true, -1, true},
      {R"({"campaign": "c", "packages": [], "close": false})", true, 0, false},
      {R"({"campaign": "c", "packages": [{"url": "http://h/a"}, {"url": "http://h/a", "checksumType": "none"}]})",
       true, 1, false},  // NONE given twice, kept once
      {R"({"campaign": "c", "packages": [{"url": "http://h/a", "checksumType": "md5", "checksumValue": ")" +
           std::string(kMD5) + R"("}]})",
       true, 1, false},
      {"not json", false, 0, false},
      {R"(["c"])", false, 0, false},
      {R"({"packages": []})", false, 0, false},
      {R"({"campaign": "", "packages": []})", false, 0, false},
      {R"({"campaign": 5})", false, 0, false},
      {R"({"campaign": "a\nb"})", false, 0, false},
      {R"({"campaign": "c", "packages": {"url": "http://h/a"}})", false, 0, false},
      {R"({"campaign": "c", "packages": ["http://h/a"]})", false, 0, false},
      {R"({"campaign": "c", "packages": [{"checksumType": "NONE"}]})", false, 0, false},
      {R"({"campaign": "c", "packages": [{"url": ")" + longURL + R"("}]})", false, 0, false},
      {R"({"campaign": "c", "packages": [{"url": "http://h/a", "checksumType": "CRC32"}]})", false, 0, false},
      {R"({"campaign": "c", "packages": [{"url": "http://h/a", "checksumType": "SHA256", "checksumValue": "abc"}]})",
       false, 0, false},
      {R"({"campaign": "c", "packages": [{"url": "http://h/a", "checksumType": "MD5", "checksumValue": ")" +
           std::string(31, 'a') + R"(g"}]})",
       false, 0, false},
      {R"({"campaign": "c", "packages": [{"url": "http://h/a", "checksumValue": 5}]})", false, 0, false},
      {R"({"campaign": "c", "packages": [{"url": "http://h/a", "headers": ["x"]}]})", false, 0, false},
      {R"({"campaign": "c", "packages": [{"url": "http://h/a", "headers": {"X": 1}}]})", false, 0, false},
      {R"({"campaign": "c", "close": "true"})", false, 0, false},
  };
  for (const auto& tc : cases) {
    auto m = ParseManifest(tc.body);
    // An assertion rather than an expectation, because the lines below dereference the manifest of
    // an accepted row. The first row with the wrong outcome therefore ends the test, and the
    // message shows its body and the parser's error.
    ASSERT_EQ(m.has_value(), tc.ok) << tc.body << (m ? "" : " -> " + m.error().Text());
    if (!m) {
      EXPECT_FALSE(m.error().Text().empty());
      continue;
    }
    EXPECT_EQ(m->campaign, "c");
    EXPECT_EQ(m->close, tc.close) << tc.body;
    // A list that is absent or null maps to -1 and an empty list to 0, so the table can tell a
    // state query from a manifest that names no packages.
    EXPECT_EQ(m->packages ? static_cast<int>(m->packages->size()) : -1, tc.packages) << tc.body;
  }
  auto full = ParseManifest(cases[0].body);
  const ManifestPackage& p = full->packages->front();
  EXPECT_EQ(p.checksumType, "SHA256");
  EXPECT_EQ(p.checksumValue, kSHA);
  // The manifest spells this header "x-token", yet it is found as "X-Token". A plain string value
  // becomes a list of one, while an array keeps its values in order.
  EXPECT_EQ(p.headers.at("X-Token"), std::vector<std::string>{"t"});
  EXPECT_EQ(p.headers.at("Accept"), (std::vector<std::string>{"a", "b"}));
  // The row gives "md5" in lower case; the parsed type is the upper-case name.
  EXPECT_EQ(ParseManifest(cases[5].body)->packages->front().checksumType, "MD5");
}

// Answers per URL: "busy" is told the admission is full, "refuse" the size
// limit; anything else is claimed in the registry (held until Release) and
// told it is being downloaded. Lookups answer `lookup`.
class ScriptedAdmission final : public Admission {
 public:
  // Must be the same registry the campaigns under test hold: a claim taken here is what makes a
  // package count as in flight there.
  explicit ScriptedAdmission(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

  // Notes the URL and gives the same scripted answer whatever the key, so a test can see which
  // packages were only looked up.
  Answer Lookup(const PackageKey& key, const std::string&, bool) override {
    looked.push_back(key.url);
    return {lookup, "Blacklisted", "", ""};
  }
  // The request is noted before an answer is chosen, so `admitted` also counts requests told busy,
  // refused or left waiting. Apart from held ones, the answer comes through `done` before this
  // call returns, so Campaigns has to cope with being called back in the middle of its own pass.
  void Admit(PackageRequest request, AnswerFn done) override {
    admitted.push_back(request);
    if (hold) {
      held.push_back(std::move(done));
      return;
    }
    const std::string& url = request.key.url;
    if (url.ends_with("busy")) return done({Kind::kBusy, "ServerBusy", "gateway is busy, retry later", ""});
    if (url.ends_with("refuse")) return done({Kind::kTooLarge, "DownloadSizeTooLarge", "too large: 200MB", ""});
    // The map keeps the claim alive; erasing it takes the package out of flight. The claim comes
    // before the answer, so the package is already in the registry when Campaigns hears that it is
    // being downloaded.
    claims[url] = registry_->TryClaim(request.key, request.source, request.campaign);
    done({Kind::kBeingDownloaded, "DoesNotExists", "package is being downloaded", ""});
  }
  std::vector<InFlight> InFlightNow() const override { return registry_->Snapshot(); }
  std::size_t Queued() const override { return 0; }
  std::size_t Running() const override { return 0; }

  Kind lookup = Kind::kBlacklisted;
  bool hold = false;          // keep the answers in `held`, to be told later
  std::vector<AnswerFn> held;
  std::vector<PackageRequest> admitted;
  std::vector<std::string> looked;
  std::map<std::string, std::shared_ptr<Registry::Claim>> claims;

 private:
  std::shared_ptr<Registry> registry_;
};

class CampaignsTest : public ::testing::Test {
 protected:
  // Each call gives a new object over the fixture's store, table and registry. Calling it a second
  // time in one test therefore stands for a restart: what was only in the first object's memory is
  // gone, what it saved is not.
  std::shared_ptr<Campaigns> Make() {
    return std::make_shared<Campaigns>(CampaignsDeps{
        .config = [cfg = cfg_] { return cfg; },
        .log = log_,
        .store = store_,
        .table = table_,
        .registry = registry_,
    });
  }
  // The values are spliced into the JSON text without escaping, so they must hold no quotes or
  // backslashes.
  static std::string Entry(const std::string& url, const std::string& sum = kSHA) {
    return R"({"url": ")" + url + R"(", "checksumType": "SHA256", "checksumValue": ")" + sum + R"("})";
  }
  // Error replies are parsed as well, so a body that is not JSON throws and fails the test even
  // when the status is the wanted one.
  static nlohmann::json Call(Campaigns& c, const std::string& body, int want = 200) {
    auto [status, reply] = c.Prefetch(body);
    EXPECT_EQ(status, want) << body << " -> " << reply;
    return nlohmann::json::parse(reply);
  }
  static std::vector<std::string> States(const nlohmann::json& reply) {
    std::vector<std::string> out;
    for (const auto& p : reply["packages"]) out.push_back(p["state"]);
    return out;
  }
  // The path joins the checksum's folder with the file name taken from the URL, so two URLs with
  // the same checksum still have separate records and pins. The result is dereferenced unchecked:
  // pass only values that the layout accepts.
  std::string Location(const std::string& url, const std::string& sum = kSHA) {
    return *model::PackagePath(cfg_->DownloadPath, "SHA256", sum, downloader::PackageFileName(url));
  }
  // Plays the part of the downloader by writing the table record that Campaigns reads a package's
  // state from. It always files under kSHA, so it fits only entries made with the default
  // checksum.
  void Record(const std::string& url, std::string_view status, int64_t size = 0, const std::string& error = "") {
    model::PackageDetails p;
    p.Checksum = kSHA;
    p.HashAlgorithm = "SHA256";
    p.RequestedURL = url;
    p.FileLocation = Location(url);
    p.DownloadPath = cfg_->DownloadPath;
    p.Status = std::string(status);
    p.FileSizeInBytes = size;
    p.ErrorMessage = error;
    table_->Set(p);
  }

  // Members are initialised in the order they are declared: `out_` has to stay before `log_`, and
  // `log_` before `registry_`, because each is built from the one before.
  model::ConfigPtr cfg_ = [] {
    auto c = std::make_shared<model::Config>();
    c->DownloadPath = "/srv/dl";
    c->DefaultChecksumAlgo = "SHA256";
    return std::shared_ptr<const model::Config>(c);
  }();
  std::shared_ptr<gw::testing::LogCapture> out_ = std::make_shared<gw::testing::LogCapture>();
  logger::LogPtr log_ = gw::testing::CapturingLogger("campaigns-test", out_);
  std::shared_ptr<gw::testing::FakeGatewayDb> store_ = std::make_shared<gw::testing::FakeGatewayDb>();
  std::shared_ptr<gw::testing::FakeCacheDb> table_ = std::make_shared<gw::testing::FakeCacheDb>();
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>(log_);
};

TEST_F(CampaignsTest, PackagesMoveFromQueuedToStoredFailedOrRefused) {
  auto campaigns = Make();
  ScriptedAdmission admission(registry_);
  const std::string ok = "http://h/ok", refused = "http://h/refuse", failed = "http://h/failed";
  const std::string manifest = R"({"campaign": "c", "packages": [)" + Entry(ok) + "," + Entry(refused) + "," +
                               Entry(failed) + R"(, {"url": "http://h/named", "headers": {"X-A": "1"}}]})";
  nlohmann::json r = Call(*campaigns, manifest);
  EXPECT_EQ(r["campaign"], "c");
  EXPECT_EQ(r["ready"], false);
  // Accepting a manifest submits nothing by itself; all four packages wait for the first Pump.
  EXPECT_EQ(States(r), (std::vector<std::string>{"queued", "queued", "queued", "queued"}));
  EXPECT_TRUE(r["packages"][0]["size"].is_null());

  Record(failed, model::kBlacklisted, 0, "Status 404 Not Found");
  campaigns->Pump(admission);
  // The blacklisted package is looked up (its entry may have expired), not admitted.
  EXPECT_EQ(admission.looked, std::vector<std::string>{failed});
  // Four packages less the blacklisted one leaves three, in manifest order: ok, refuse, named. The
  // index 2 used below relies on that order.
  ASSERT_EQ(admission.admitted.size(), 3u);
  for (const PackageRequest& req : admission.admitted) {
    EXPECT_EQ(req.source, Source::kCampaign);
    EXPECT_EQ(req.campaign, "c");
    EXPECT_EQ(req.endpointID, "");
  }
  // A NONE package is keyed by its URL's digest, as the route keys it, and
  // keeps the manifest's headers.
  EXPECT_EQ(admission.admitted[2].key.checksumType, "NONE");
  EXPECT_EQ(admission.admitted[2].key.checksumValue.size(), 64u);
  EXPECT_EQ(admission.admitted[2].headers.at("X-A"), std::vector<std::string>{"1"});

  r = Call(*campaigns, R"({"campaign": "c"})");
  // The first and last packages are claimed in the registry but still read "queued", because a new
  // claim stays at that stage until SetStage moves it on.
  EXPECT_EQ(States(r), (std::vector<std::string>{"queued", "refused", "failed", "queued"}));
  EXPECT_EQ(r["packages"][1]["error"], "too large: 200MB");
  EXPECT_EQ(r["packages"][2]["error"], "Status 404 Not Found");
  EXPECT_FALSE(r["packages"][0].contains("error"));

  // Progress comes straight from the live claim: with 250 of 1000 bytes added, the next query
  // reports exactly those numbers, without another Pump.
  admission.claims[ok]->SetStage(Stage::kDownloading);
  admission.claims[ok]->SetSize(1000);
  admission.claims[ok]->AddBytes(250);
  r = Call(*campaigns, R"({"campaign": "c"})");
  EXPECT_EQ(r["packages"][0]["state"], "downloading");
  EXPECT_EQ(r["packages"][0]["bytes"], 250);
  EXPECT_EQ(r["packages"][0]["size"], 1000);

  // In flight, nothing is submitted twice.
  campaigns->Pump(admission);
  EXPECT_EQ(admission.admitted.size(), 3u);

  // Drops the claims of both the ok and the named package. Only the first then gets a record,
  // which is why one turns "stored" and the other goes back to "queued".
  admission.claims.clear();
  Record(ok, model::kDownloaded, 1000);
  r = Call(*campaigns, R"({"campaign": "c"})");
  EXPECT_EQ(r["packages"][0]["state"], "stored");
  EXPECT_EQ(r["packages"][0]["bytes"], 1000);
  EXPECT_EQ(r["packages"][0]["size"], 1000);
  // The named package left the registry without a record (a stop dropped
  // it): queued, and submitted again after its pause.
  EXPECT_EQ(r["packages"][3]["state"], "queued");

  // Named again, a refused package is tried again.
  r = Call(*campaigns, R"({"campaign": "c", "packages": [)" + Entry(refused) + "]}");
  // Naming one package again merges it into the open campaign: the list keeps its four entries and
  // their order instead of shrinking to one.
  EXPECT_EQ(r["packages"].size(), 4u);
  EXPECT_EQ(r["packages"][1]["state"], "queued");
  // Marks where the next pass's requests begin, so the earlier submission of the same URL cannot
  // satisfy the search. Other packages may be submitted in that pass too without upsetting the
  // check.
  const std::size_t before = admission.admitted.size();
  campaigns->Pump(admission);
  EXPECT_TRUE(std::any_of(admission.admitted.begin() + static_cast<std::ptrdiff_t>(before), admission.admitted.end(),
                          [&](const PackageRequest& req) { return req.key.url == refused; }));

  Record(failed, model::kDownloaded, 5);
  // The second attempt was refused as well, but took no claim, so a downloaded record is enough to
  // turn the package from refused to stored.
  Record(refused, model::kDownloaded, 5);
  // Record() cannot write this one, since it files under SHA256 and kSHA. The digest is taken from
  // the key that was admitted, so the record lands on the very path that Campaigns looks up.
  auto named = admission.admitted[2].key;
  table_->Set([&] {
    model::PackageDetails p;
    p.Checksum = named.checksumValue;
    p.HashAlgorithm = "NONE";
    p.FileLocation = *model::PackagePath(cfg_->DownloadPath, "NONE", named.checksumValue,
                                         downloader::PackageFileName(named.url));
    p.DownloadPath = cfg_->DownloadPath;
    p.Status = std::string(model::kDownloaded);
    return p;
  }());
  EXPECT_EQ(Call(*campaigns, R"({"campaign": "c"})")["ready"], true);
}

TEST_F(CampaignsTest, SummariesCountTheStoredPackagesOfEachOpenCampaign) {
  auto campaigns = Make();
  EXPECT_TRUE(campaigns->Summaries().empty());
  const std::string a = "http://h/a", b = "http://h/b", c = "http://h/c";
  Call(*campaigns, R"({"campaign": "one", "packages": [)" + Entry(a) + "," + Entry(b) + "]}");
  Call(*campaigns, R"({"campaign": "two", "packages": [)" + Entry(c) + "]}");
  Record(a, model::kDownloaded, 10);
  Record(b, model::kBlacklisted);
  Record(c, model::kDownloaded, 10);
  // The claim lasts as long as this variable, so it has to be kept even though only its presence
  // in the registry matters here.
  auto claim = registry_->TryClaim({"SHA256", kSHA, b}, Source::kCampaign, "one");  // in flight: not stored
  auto summaries = campaigns->Summaries();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].campaign, "one");
  EXPECT_FALSE(summaries[0].ready);
  // a and b share a checksum, yet only a counts: 1 of 2 stored, so the campaign is not ready.
  EXPECT_EQ(summaries[0].stored, 1);
  EXPECT_EQ(summaries[0].total, 2);
  EXPECT_EQ(summaries[1].campaign, "two");
  EXPECT_TRUE(summaries[1].ready);
  EXPECT_EQ(summaries[1].stored, 1);
  EXPECT_EQ(summaries[1].total, 1);

  // With the claim released and a downloaded record written, b counts too: 2 of 2, and the
  // campaign turns ready.
  claim.reset();
  Record(b, model::kDownloaded, 10);
  EXPECT_TRUE(campaigns->Summaries()[0].ready);
  Call(*campaigns, R"({"campaign": "one", "close": true})");
  summaries = campaigns->Summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].campaign, "two");
}

TEST_F(CampaignsTest, AFullAdmissionEndsThePassAndTheNextPassGoesOn) {
  auto campaigns = Make();
  ScriptedAdmission admission(registry_);
  Call(*campaigns, R"({"campaign": "c", "packages": [)" + Entry("http://h/busy") + "," + Entry("http://h/later") +
                       "]}");
  campaigns->Pump(admission);
  // The busy answer ends the pass at the first package, so "later" is not even tried.
  ASSERT_EQ(admission.admitted.size(), 1u);
  // Busy is no verdict on the package: it stays queued, unlike one refused for its size.
  EXPECT_EQ(Call(*campaigns, R"({"campaign": "c"})")["packages"][0]["state"], "queued");
  campaigns->Pump(admission);  // tried again at once, not after a pause
  // The script still answers busy, so the second pass adds a single request, 1 + 1 = 2, and stops
  // again.
  EXPECT_EQ(admission.admitted.size(), 2u);
}

// The admission's few workers stay free for endpoints: a campaign has at
// most two admissions waiting for an answer.
TEST_F(CampaignsTest, AtMostTwoPackagesOfCampaignsWaitForTheAdmissionAtATime) {
  auto campaigns = Make();
  ScriptedAdmission admission(registry_);
  admission.hold = true;
  std::string list;
  for (const char* name : {"a", "b", "c", "d"}) {
    list += std::string(list.empty() ? "" : ",") + Entry(std::string("http://h/") + name);
  }
  Call(*campaigns, R"({"campaign": "c", "packages": [)" + list + "]}");
  campaigns->Pump(admission);
  EXPECT_EQ(admission.admitted.size(), 2u);
  campaigns->Pump(admission);
  // Neither of the two held requests has been answered, so a further pass finds no free place and
  // adds nothing.
  EXPECT_EQ(admission.admitted.size(), 2u);
  // Answering one request frees one place. A held request never took a claim, so a is not in the
  // registry now; the next pass still goes on to c rather than submitting a again.
  admission.held.front()({Kind::kBeingDownloaded, "DoesNotExists", "package is being downloaded", ""});
  campaigns->Pump(admission);
  EXPECT_EQ(admission.admitted.size(), 3u);
  EXPECT_EQ(admission.admitted.back().key.url, "http://h/c");
}

TEST_F(CampaignsTest, OpenPackagesArePinnedKeptInTheStoreAndForgottenOnClose) {
  const std::string a = "http://h/a", b = "http://h/b";
  {
    // This object is destroyed at the end of the block, which leaves the store as the only carrier
    // of the two campaigns.
    auto campaigns = Make();
    Call(*campaigns, R"({"campaign": "one", "packages": [)" + Entry(a) + "]}");
    Call(*campaigns, R"({"campaign": "two", "packages": [)" + Entry(b) + "]}");
    EXPECT_TRUE(campaigns->IsPinned(Location(a)));
    EXPECT_TRUE(campaigns->IsPinned(Location(b)));
    // Same checksum folder, but a file name no campaign lists: pins go by the full path, not by
    // the checksum.
    EXPECT_FALSE(campaigns->IsPinned(Location("http://h/c")));
  }
  // A new process reads the open campaigns back and resubmits them.
  auto campaigns = Make();
  EXPECT_TRUE(campaigns->IsPinned(Location(a)));  // before anything else asked
  nlohmann::json r = Call(*campaigns, R"({"campaign": "one"})");
  ASSERT_EQ(r["packages"].size(), 1u);
  EXPECT_EQ(r["packages"][0]["url"], a);
  EXPECT_TRUE(campaigns->IsPinned(Location(a)));
  ScriptedAdmission admission(registry_);
  campaigns->Pump(admission);
  EXPECT_EQ(admission.admitted.size(), 2u);

  r = Call(*campaigns, R"({"campaign": "one", "close": true})");
  // The closing reply still lists the campaign's packages; only later calls find it gone.
  EXPECT_EQ(r["packages"].size(), 1u);
  EXPECT_FALSE(campaigns->IsPinned(Location(a)));
  EXPECT_TRUE(campaigns->IsPinned(Location(b)));
  // A closed campaign is unknown from then on, both to a query and to a second close.
  Call(*campaigns, R"({"campaign": "one"})", 404);
  Call(*campaigns, R"({"campaign": "one", "close": true})", 404);
  // Looks in the store itself: had the rows of "one" stayed there, the next restart would open the
  // campaign again.
  auto kept = store_->GetAllCampaignPackages();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().campaign, "two");
}

TEST_F(CampaignsTest, AManifestTheStoreCannotKeepOrThatIsMalformedChangesNothing) {
  auto campaigns = Make();
  store_->failWrites = true;
  // The write has to succeed before a campaign counts as open; otherwise the caller would be told
  // 500 while the packages were fetched anyway, and a restart would lose them.
  nlohmann::json r = Call(*campaigns, R"({"campaign": "c", "packages": [)" + Entry("http://h/a") + "]}", 500);
  EXPECT_TRUE(r["error"].is_string());
  // Writes work again before the query, so the 404 that follows shows that nothing was kept in
  // memory, not that the store is still failing.
  store_->failWrites = false;
  Call(*campaigns, R"({"campaign": "c"})", 404);
  // "abc" is too short for a SHA256 checksum, so the whole manifest is refused with 400 before a
  // campaign is opened.
  r = Call(*campaigns, R"({"campaign": "c", "packages": [)" + Entry("http://h/a", "abc") + "]}", 400);
  EXPECT_TRUE(r["error"].is_string());
  Call(*campaigns, R"({"campaign": "c"})", 404);
  EXPECT_FALSE(campaigns->IsPinned(Location("http://h/a")));
}

}  // namespace
}  // namespace gw::downloads
