// libetpan's functions as this process calls them: through a table filled
// when the first IMAP session is opened, so a process that has no mailbox
// to serve (yet) never maps libetpan and what it brings (GnuTLS, SASL,
// Berkeley DB). Every libetpan call in src/imap goes through etpan().
#pragma once

#include <libetpan/libetpan.h>

#include "common/error.hpp"
#include "common/library.hpp"

namespace quillet::imap {

#define QUILLET_ETPAN_FUNCTIONS(X) \
    X(carray_add) X(carray_new) X(mailimap_append_simple) X(mailimap_capability)                           \
    X(mailimap_capability_data_free)                                                                       \
    X(mailimap_connect) X(mailimap_create) X(mailimap_examine) X(mailimap_expunge)                         \
    X(mailimap_fetch_att_free) X(mailimap_fetch_att_new_body_peek_section)                                 \
    X(mailimap_fetch_att_new_envelope) X(mailimap_fetch_att_new_flags)                                     \
    X(mailimap_fetch_att_new_internaldate) X(mailimap_fetch_list_free) X(mailimap_fetch_type_free)         \
    X(mailimap_fetch_type_new_fetch_att_list_add) X(mailimap_fetch_type_new_fetch_att_list_empty)          \
    X(mailimap_flag_free) X(mailimap_flag_list_add) X(mailimap_flag_list_free)                             \
    X(mailimap_flag_list_new_empty) X(mailimap_flag_new_deleted) X(mailimap_free) X(mailimap_idle)         \
    X(mailimap_idle_done) X(mailimap_list) X(mailimap_list_result_free) X(mailimap_login)                  \
    X(mailimap_logout) X(mailimap_lsub) X(mailimap_namespace) X(mailimap_namespace_data_free)            \
    X(mailimap_new) X(mailimap_noop) X(mailimap_parse_response)                                            \
    X(mailimap_read_line) X(mailimap_response_free) X(mailimap_section_free) X(mailimap_section_new)       \
    X(mailimap_select) X(mailimap_send_current_tag) X(mailimap_set_add_interval) X(mailimap_set_free)      \
    X(mailimap_set_logger) X(mailimap_set_msg_att_handler) X(mailimap_set_msg_body_handler)                \
    X(mailimap_set_new_empty) X(mailimap_starttls) X(mailimap_store_att_flags_free)                        \
    X(mailimap_store_att_flags_new_add_flags_silent) X(mailimap_subscribe) X(mailimap_uid_copy)            \
    X(mailimap_uid_expunge) X(mailimap_uid_fetch) X(mailimap_uid_move) X(mailimap_uid_store)               \
    X(mailstream_close) X(mailstream_flush) X(mailstream_get_low) X(mailstream_low_free)                   \
    X(mailstream_low_new) X(mailstream_new) X(mailstream_write) X(mmap_string_free)                        \
    X(mmap_string_new_len) X(mmap_string_sized_new)

struct EtpanApi {
    QUILLET_ETPAN_FUNCTIONS(QUILLET_LIBRARY_FIELD)
};

// Opens libetpan once, on the first call (a session's connect makes it);
// the outcome, or why it failed, stays.
const Result<EtpanApi>& etpanLibrary();

// For code past a session's connect, where the library is open.
inline const EtpanApi& etpan() { return loaded(etpanLibrary()); }

// A unique_ptr deleter calling one of the library's free functions.
template <auto Free>
struct EtpanFree {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p != nullptr) (etpan().*Free)(p);
    }
};

}  // namespace quillet::imap
