/*
 * Translates package, client and campaign-package records to and from table rows. Each mapping has
 * a schema that fixes the column order, a ToRow that writes values at those positions and a
 * FromRow that reads them back by the same positions. Nothing checks that the three agree, so a
 * column added, removed or moved in one has to change in the others too. Rows and package records
 * can be passed in again and again, and the helpers then refill the strings they already hold.
 */
#include "store/tables.h"

namespace gw::sqlite {

using model::ClientDetails;
using model::PackageDetails;

namespace {

// Column positions of package_details, in the record's field order.
enum PackageColumn : std::size_t {
  // Counts from 0, so kFileLocation is 5 and kDownloadPath is 16, which gives the row its 17
  // cells. The schema's column list has to keep this same order.
  kChecksum,
  kHashAlgorithm,
  kRequestedURL,
  kFilename,
  kFileSizeInBytes,
  kFileLocation,
  kDownloadTimeStampUTC,
  kLastAccessedTimeStampUTC,
  kStatus,
  kDownloadRetryCount,
  kServeCount,
  kDeleted,
  kErrorCode,
  kHTTPStatus,
  kErrorMessage,
  kHeaders,
  kDownloadPath,
};

// Assigns in place when the cell already holds text. A cell holding another type, as in a newly
// grown row, is switched to text by the plain assignment.
void SetText(Value& v, const std::string& s) {
  if (auto* cur = std::get_if<std::string>(&v)) {
    cur->assign(s);  // reuses the buffer across rows
  } else {
    v = s;
  }
}

// TextAt into `out`, reusing its buffer.
void AssignText(const Row& row, std::size_t i, std::string& out) {
  // The bounds check comes first because a row may be shorter than the schema. Short rows and
  // cells that aren't text fall through to TextAt. The trailing void() lets the assignment and the
  // return share one statement.
  if (i < row.size()) {
    if (const auto* s = std::get_if<std::string>(&row[i])) return out.assign(*s), void();
  }
  out = TextAt(row, i);
}

// Parses a text cell where it lies, without first copying it out. Other cells and missing ones go
// through TextAt and are parsed from the text it gives.
Time TimeAt(const Row& row, std::size_t i) {
  if (i < row.size()) {
    if (const auto* s = std::get_if<std::string>(&row[i])) return ParseTimeText(*s);
  }
  return ParseTimeText(TextAt(row, i));
}

}  // namespace

const Table& Mapping<PackageDetails>::Schema() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The last argument picks the key column by position, here file_location rather than the
  // first column.
  static const Table table{"package_details",
                           {
                               {"checksum", ColumnType::Text},
                               {"hash_algorithm", ColumnType::Text},
                               {"requested_url", ColumnType::Text},
                               {"filename", ColumnType::Text},
                               {"file_size_in_bytes", ColumnType::BigInt},
                               {"file_location", ColumnType::Text},
                               {"download_time_stamp_utc", ColumnType::DateTime},
                               {"last_accessed_time_stamp_utc", ColumnType::DateTime},
                               {"status", ColumnType::Text},
                               {"download_retry_count", ColumnType::Integer},
                               {"serve_count", ColumnType::Integer},
                               {"deleted", ColumnType::Bool},
                               {"error_code", ColumnType::Text},
                               {"http_status", ColumnType::Integer},
                               {"error_message", ColumnType::Text},
                               {"headers", ColumnType::Text},
                               {"download_path", ColumnType::Text},
                           },
                           kFileLocation};
  return table;
}

void Mapping<PackageDetails>::ToRow(const PackageDetails& p, Row& row) {
  // Keeps the cells of a row that was already 17 wide, which is what lets SetText reuse their
  // buffers.
  row.resize(17);
  SetText(row[kChecksum], p.Checksum);
  SetText(row[kHashAlgorithm], p.HashAlgorithm);
  SetText(row[kRequestedURL], p.RequestedURL);
  SetText(row[kFilename], p.Filename);
  row[kFileSizeInBytes] = p.FileSizeInBytes;
  SetText(row[kFileLocation], p.FileLocation);
  row[kDownloadTimeStampUTC] = TimeText(p.DownloadTimeStampUTC);
  row[kLastAccessedTimeStampUTC] = TimeText(p.LastAccessedTimeStampUTC);
  SetText(row[kStatus], p.Status);
  row[kDownloadRetryCount] = p.DownloadRetryCount;
  row[kServeCount] = p.ServeCount;
  // The flag is stored as the integer 0 or 1, and FromRow takes any nonzero value as true.
  row[kDeleted] = int64_t{p.Deleted ? 1 : 0};
  SetText(row[kErrorCode], p.ErrorCode);
  row[kHTTPStatus] = p.HTTPStatus;
  SetText(row[kErrorMessage], p.ErrorMessage);
  SetText(row[kHeaders], p.Headers);
  SetText(row[kDownloadPath], p.DownloadPath);
}

PackageDetails Mapping<PackageDetails>::FromRow(const Row& row) {
  PackageDetails p;
  FromRow(row, p);
  return p;
}

// Overwrites all 17 mapped fields, even for a short row, so a reused record carries no mapped
// value over from the row before.
void Mapping<PackageDetails>::FromRow(const Row& row, PackageDetails& p) {
  AssignText(row, kChecksum, p.Checksum);
  AssignText(row, kHashAlgorithm, p.HashAlgorithm);
  AssignText(row, kRequestedURL, p.RequestedURL);
  AssignText(row, kFilename, p.Filename);
  p.FileSizeInBytes = IntAt(row, kFileSizeInBytes);
  AssignText(row, kFileLocation, p.FileLocation);
  p.DownloadTimeStampUTC = TimeAt(row, kDownloadTimeStampUTC);
  p.LastAccessedTimeStampUTC = TimeAt(row, kLastAccessedTimeStampUTC);
  AssignText(row, kStatus, p.Status);
  p.DownloadRetryCount = IntAt(row, kDownloadRetryCount);
  p.ServeCount = IntAt(row, kServeCount);
  p.Deleted = IntAt(row, kDeleted) != 0;
  AssignText(row, kErrorCode, p.ErrorCode);
  p.HTTPStatus = IntAt(row, kHTTPStatus);
  AssignText(row, kErrorMessage, p.ErrorMessage);
  AssignText(row, kHeaders, p.Headers);
  AssignText(row, kDownloadPath, p.DownloadPath);
}

const Table& Mapping<ClientDetails>::Schema() {
  static const Table table{"client_details", {{"endpoint_id", ColumnType::Text}, {"statistics", ColumnType::Text}}, 0};
  return table;
}

void Mapping<ClientDetails>::ToRow(const ClientDetails& c, Row& row) {
  // Cell 0 is the endpoint id, the key column, and cell 1 the statistics, as in the schema.
  row.resize(2);
  SetText(row[0], c.EndpointId);
  SetText(row[1], c.Statistics);
}

ClientDetails Mapping<ClientDetails>::FromRow(const Row& row) {
  return ClientDetails{.EndpointId = TextAt(row, 0), .Statistics = TextAt(row, 1)};
}

const Table& Mapping<model::CampaignPackage>::Schema() {
  static const Table table{"campaign_packages",
                           {
                               {"id", ColumnType::Text},
                               {"campaign", ColumnType::Text},
                               {"url", ColumnType::Text},
                               {"checksum_type", ColumnType::Text},
                               {"checksum_value", ColumnType::Text},
                               {"headers", ColumnType::Text},
                           },
                           0};
  return table;
}

// Joins the four parts with newlines: campaign "a", type "MD5", value "x" and URL "u" give
// "a\nMD5\nx\nu". The separator keeps "ab" then "c" apart from "a" then "bc", as long as the parts
// hold no newline themselves. Headers are left out, so two packages that differ only there get the
// same key.
std::string Mapping<model::CampaignPackage>::Key(const model::CampaignPackage& c) {
  std::string key = c.campaign;
  // This order is part of the key and differs from the column order, where the URL comes before
  // the checksum. Changing it would give the same package a different id from the one in rows
  // already stored.
  for (const std::string* part : {&c.checksumType, &c.checksumValue, &c.url}) {
    key += '\n';
    key += *part;
  }
  return key;
}

void Mapping<model::CampaignPackage>::ToRow(const model::CampaignPackage& c, Row& row) {
  row.resize(6);
  // The id is computed from the record on each write, so it can't drift from the columns it is
  // built from.
  SetText(row[0], Key(c));
  SetText(row[1], c.campaign);
  SetText(row[2], c.url);
  SetText(row[3], c.checksumType);
  SetText(row[4], c.checksumValue);
  SetText(row[5], c.headers);
}

model::CampaignPackage Mapping<model::CampaignPackage>::FromRow(const Row& row) {
  // Starts at cell 1: the id in cell 0 isn't read, since Key can rebuild it from the other fields.
  return model::CampaignPackage{.campaign = TextAt(row, 1),
                                .url = TextAt(row, 2),
                                .checksumType = TextAt(row, 3),
                                .checksumValue = TextAt(row, 4),
                                .headers = TextAt(row, 5)};
}

}  // namespace gw::sqlite
