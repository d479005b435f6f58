#pragma once
// The schema of a PostgreSQL database, made or brought up to date when the server
// starts. Several processes may start at once against one database: the migration runs
// in one transaction under an advisory lock, so one of them migrates and the others
// then find the schema current. A database written by a newer version is refused.

#include "core/context.h"
#include "core/error.h"
#include "storage/postgres_pool.h"

namespace storage {

core::Result<> MigratePostgres(const core::Context& ctx, PostgresPool& pool);

}  // namespace storage
