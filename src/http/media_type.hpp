// Media types as Content-Type and Content-Disposition carry them
// ("multipart/form-data; boundary=x"). Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillet::http {

// Lower-cased media type and its parameter value by name.
struct MediaType {
    std::string type;
    std::string param(std::string_view name) const;
    std::string params;  // the text after the first ";"
};
MediaType parseMediaType(std::string_view header);

}  // namespace quillet::http
