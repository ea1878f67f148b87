/*
 * Brings one table in line with its declaration: each step first asks the engine's SchemaSteps
 * what exists, then has it make what is lacking, and the first failure ends the work and goes to
 * the caller.
 */
#include "db/schema_step.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quillet::db {

Status migrateTable(SchemaSteps& steps, const TableDef& t) {
    for (const auto& c : t.columns) {
        // Caught by the first start of a build that declares it.
        if (c.kind == ColumnKind::Unknown) {
            return fail(fmt::format("column {}.{} is declared \"{}\", whose type is none of integer, numeric, "
                                    "datetime or text",
                                    t.name, c.name, c.decl));
        }
    }
    auto exists = steps.hasTable(t);
    if (!exists) return fail(exists.error());
    if (!*exists) {
        if (auto s = steps.createTable(t); !s) return s;
    } else {
        auto existing = steps.columnsOf(t);
        if (!existing) return fail(existing.error());
        // Points into t.columns, in declaration order, so these pointers hold only as long as t
        // does.
        std::vector<const ColumnDef*> missing;
        for (const auto& c : t.columns) {
            if (std::find(existing->begin(), existing->end(), c.name) == existing->end()) missing.push_back(&c);
        }
        if (auto s = steps.complete(t, *existing, missing); !s) return s;
    }
    // Indexes come last, for new and old tables alike, since one may name a column that was only
    // just added.
    for (const auto& idx : t.indexes) {
        auto has = steps.hasIndex(idx);
        if (!has) return fail(has.error());
        if (!*has) {
            if (auto s = steps.run(createIndexSql(t, idx)); !s) return s;
        }
    }
    return {};
}

}  // namespace quillet::db
