// libpq's functions as this process calls them: through a table filled
// when the first PostgreSQL connection is opened, so a process on SQLite
// never maps libpq and what it brings (Kerberos, LDAP, its OpenSSL set-up).
// Every libpq call in src/db goes through pq().
#pragma once

#include <libpq-fe.h>

#include "common/error.hpp"
#include "common/library.hpp"

namespace quillet::db::pg {

#define QUILLET_PQ_FUNCTIONS(X)                                                                      \
    X(PQconnectdb) X(PQstatus) X(PQerrorMessage) X(PQsetNoticeProcessor) X(PQfinish) X(PQprepare)    \
    X(PQexec) X(PQexecParams) X(PQexecPrepared) X(PQresultStatus) X(PQresultErrorField) X(PQclear)   \
    X(PQcmdTuples) X(PQntuples) X(PQnfields) X(PQgetisnull) X(PQgetvalue) X(PQftype) X(PQfname)     \
    X(PQsocket) X(PQconsumeInput) X(PQnotifies) X(PQfreemem)

struct PqApi {
    QUILLET_PQ_FUNCTIONS(QUILLET_LIBRARY_FIELD)
};

// Opens libpq once, on the first call (openConnection makes it); the
// outcome, or why it failed, stays.
const Result<PqApi>& pqLibrary();

// For code that holds a connection, which exists only once libpq is open.
inline const PqApi& pq() { return loaded(pqLibrary()); }

}  // namespace quillet::db::pg
