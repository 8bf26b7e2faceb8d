// The gateway's SQLite tables (packages, client statistics, campaign packages) and the mapping of their records to rows.
#pragma once

#include "sqlite/sqlite.h"
#include "model/interfaces.h"
#include "model/records.h"

namespace gw::sqlite {

template <>
struct Mapping<model::PackageDetails> {
  static const Table& Schema();
  static void ToRow(const model::PackageDetails& p, Row& row);
  static model::PackageDetails FromRow(const Row& row);
  // The same into `out`, reusing its strings' buffers.
  static void FromRow(const Row& row, model::PackageDetails& out);
};

template <>
struct Mapping<model::ClientDetails> {
  static const Table& Schema();
  static void ToRow(const model::ClientDetails& c, Row& row);
  static model::ClientDetails FromRow(const Row& row);
};

// campaign_packages: one row per package of an open campaign, keyed by the
// campaign's name, the checksum type and value and the URL.
template <>
struct Mapping<model::CampaignPackage> {
  static const Table& Schema();
  static std::string Key(const model::CampaignPackage& c);
  static void ToRow(const model::CampaignPackage& c, Row& row);
  static model::CampaignPackage FromRow(const Row& row);
};

}  // namespace gw::sqlite
