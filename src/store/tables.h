// The gateway's SQLite tables (packages, client statistics, campaign packages) and the mapping of their records to rows.
#pragma once

#include "sqlite/sqlite.h"
#include "model/interfaces.h"
#include "model/records.h"

namespace gw::db::sqlite {

template <>
struct Mapping<gateway::PackageDetails> {
  static const Table& Schema();
  static void ToRow(const gateway::PackageDetails& p, Row& row);
  static gateway::PackageDetails FromRow(const Row& row);
};

template <>
struct Mapping<gateway::ClientDetails> {
  static const Table& Schema();
  static void ToRow(const gateway::ClientDetails& c, Row& row);
  static gateway::ClientDetails FromRow(const Row& row);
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

}  // namespace gw::db::sqlite
