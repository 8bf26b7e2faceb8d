// The gateway's two SQLite tables and the mapping of their records to rows.
#pragma once

#include "sqlite/sqlite.h"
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

}  // namespace gw::db::sqlite
