#include "db/schema_step.hpp"

#include <algorithm>

namespace quillet::db {

Status migrateTable(SchemaSteps& steps, const TableDef& t) {
    auto exists = steps.hasTable(t);
    if (!exists) return fail(exists.error());
    if (!*exists) {
        if (auto s = steps.createTable(t); !s) return s;
    } else {
        auto existing = steps.columnsOf(t);
        if (!existing) return fail(existing.error());
        std::vector<const ColumnDef*> missing;
        for (const auto& c : t.columns) {
            if (std::find(existing->begin(), existing->end(), c.name) == existing->end()) missing.push_back(&c);
        }
        if (auto s = steps.complete(t, *existing, missing); !s) return s;
    }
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
