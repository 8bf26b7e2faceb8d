// A value or the error that prevented it. Every operation that may fail and
// has a value to give returns Result<T>; one without a value returns Error.
//
//   Result<Package> r = table.Get(key);
//   if (!r) return r.error();
//
//   GW_RETURN_IF_ERROR(store.Init());
//   GW_ASSIGN_OR_RETURN(auto size, env.DirSizeInMB(path));
#pragma once

#include <expected>

#include "base/error.h"

namespace gw {

template <class T>
using Result = std::expected<T, Error>;

}  // namespace gw

#define GW_CONCAT_INNER_(a, b) a##b
#define GW_CONCAT_(a, b) GW_CONCAT_INNER_(a, b)

// Returns the error from the enclosing function when `expr` (an Error) is not ok.
#define GW_RETURN_IF_ERROR(expr)                      \
  do {                                                \
    ::gw::Error gw_status_ = (expr);                  \
    if (!gw_status_.ok()) return gw_status_;          \
  } while (false)

// Evaluates `rexpr` (a Result<T>); on failure returns its error from the
// enclosing function, otherwise declares `lhs` with the value.
#define GW_ASSIGN_OR_RETURN(lhs, rexpr) GW_ASSIGN_OR_RETURN_IMPL_(GW_CONCAT_(gw_result_, __LINE__), lhs, rexpr)
#define GW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, rexpr) \
  auto tmp = (rexpr);                              \
  if (!tmp) return ::std::unexpected(tmp.error()); \
  lhs = std::move(*tmp)
