// The stores a directory may be kept in, as a test parameter: the tests of what every store must
// keep run once on each (TEST_P with QX7_ON_EACH_STORE). The PostgreSQL runs need a server
// (QX7_TEST_POSTGRES_URI, set by scripts/with-postgres.sh) and skip, saying so, without one.
#ifndef QX7SEC_TESTS_STORE_PARAM_H_
#define QX7SEC_TESTS_STORE_PARAM_H_

#include <gtest/gtest.h>

#include <string>

namespace qx7sec::testing {

enum class Store { kSqlite, kPostgres };

inline std::string StoreName(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::kSqlite ? "Sqlite" : "Postgres";
}

#define QX7_ON_EACH_STORE(fixture) \
  INSTANTIATE_TEST_SUITE_P(Stores, fixture, ::testing::Values(Store::kSqlite, Store::kPostgres), StoreName)

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_STORE_PARAM_H_
