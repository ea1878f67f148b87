/*
 * Turns a request path into a file, a listing, a redirect or an error on the Response, without
 * sending anything itself. serveStatic strips the prefix, cleans the name, resolves links, checks
 * that the result is still under the root, and only then looks at what kind of object it found.
 * Files go on to serveFile, which picks a type, tests the date conditions and then the range, and
 * leaves a path, offset and length for the sender; directories without a usable index go to
 * serveListing. The containment check must stay ahead of every later use of the path.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "http/url.hpp"

namespace quillet::http {
namespace fs = std::filesystem;
namespace {

// Bounds both the read in sniffFile and the part of its argument that detectContentType looks at.
constexpr std::size_t kSniffLength = 512;

// realpath(3) into a string; nullopt when the name does not resolve.
std::optional<std::string> realPath(const std::string& p, int& err) {
    // realpath writes at most PATH_MAX bytes here, including the terminating NUL. err is written
    // only on failure, and at once, before another call can change errno.
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) {
        err = errno;
        return std::nullopt;
    }
    return std::string(buf);
}

// Both paths must already be resolved by realPath, since this only compares text. The test for a
// slash after the prefix keeps siblings out: with root "/srv/www", "/srv/www/a" passes but
// "/srv/www2/a" has '2' at that position and fails. Root "/" needs its own case because it already
// ends in the slash.
bool within(const std::string& path, const std::string& root) {
    if (path == root) return true;
    if (root == "/") return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The target is relative, so the client resolves it against the URL it asked for and the handler
// need not know its own prefix. The query is carried over still encoded: "docs/" with query "a=1"
// becomes "docs/?a=1".
void localRedirect(const Request& req, Response& res, std::string to) {
    if (!req.rawQuery.empty()) to += "?" + req.rawQuery;
    res.status = 301;
    res.headers.set("Location", std::move(to));
    res.body.clear();
}

// Names that cannot exist or cannot be resolved, link loops included, count as not found; an errno
// not listed here, such as EIO, becomes a 500.
void errorFor(int err, Response& res) {
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
        res.plainError(404, "404 page not found");
    } else if (err == EACCES || err == EPERM) {
        res.plainError(403, "403 Forbidden");
    } else {
        res.plainError(500, "500 Internal Server Error");
    }
}

// Drops the nanoseconds. HTTP dates carry whole seconds, so a file changed at 10.7 s and announced
// as 10 would otherwise look newer than the date the client sends back.
std::int64_t mtimeOf(const struct stat& st) { return static_cast<std::int64_t>(st.st_mtim.tv_sec); }

// Outcome of the date preconditions: go on, or answer with this status.
int checkPreconditions(const Request& req, Response& res, std::int64_t mtime) {
    // An entity tag condition takes precedence over its date counterpart, so If-Match switches off
    // If-Unmodified-Since, and If-None-Match does the same to If-Modified-Since below. A date that
    // does not parse is ignored, as if the header were absent. The 412 test comes first and wins
    // over a 304.
    if (!req.headers.has("If-Match")) {
        if (auto ius = req.headers.get("If-Unmodified-Since")) {
            if (auto t = parseHttpDate(*ius); t && mtime > *t) return 412;
        }
    }
    if ((req.method == "GET" || req.method == "HEAD") && !req.headers.has("If-None-Match")) {
        if (auto ims = req.headers.get("If-Modified-Since")) {
            if (auto t = parseHttpDate(*ims); t && mtime <= *t) return 304;
        }
    }
    (void)res;
    return 0;
}

// Removes what describes or supplies a body but leaves the other headers, so a Last-Modified set
// by the caller still goes out with the 304.
void notModified(Response& res) {
    res.status = 304;
    res.headers.remove("Content-Type");
    res.headers.remove("Content-Length");
    res.body.clear();
    res.filePath.clear();
}

// Entries made by parseRange have a length of at least 1 and end within the file, so computing the
// last byte as start + length - 1 cannot wrap below zero.
struct ByteRange {
    std::uint64_t start, length;
};

// Ranges means at least one item fell inside the file, even if others did not; NoOverlap means the
// items were well formed but none did.
enum class RangeResult { None, Ranges, Invalid, NoOverlap };

// One malformed item makes the whole header Invalid, even after good ones, while items beyond the
// end are merely dropped. For a file of 100 bytes, "bytes=90-200" gives start 90, length 10;
// "bytes=-30" gives start 70, length 30; "bytes=100-" gives NoOverlap.
RangeResult parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
    constexpr std::string_view kUnit = "bytes=";
    if (!header.starts_with(kUnit)) return RangeResult::Invalid;
    header.remove_prefix(kUnit.size());
    bool noOverlap = false;
    auto number = [](std::string_view s, std::uint64_t& v) {
        // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so the
        // multiplication below cannot overflow. Signs and inner spaces are refused by the digit
        // test.
        if (s.empty() || s.size() > 19) return false;
        v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    while (!header.empty()) {
        std::size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // Empty items are tolerated, as in "0-1,,5-6". A header with nothing but empty items
        // leaves out empty and noOverlap false, and so ends as Invalid.
        if (item.empty()) continue;
        std::size_t dash = item.find('-');
        if (dash == std::string_view::npos) return RangeResult::Invalid;
        std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
        std::uint64_t first = 0, last = 0;
        if (a.empty()) {
            // Suffix form: the last b bytes.
            if (!number(b, last)) return RangeResult::Invalid;
            if (last == 0 || size == 0) { noOverlap = true; continue; }
            // A suffix longer than the file means all of it: "-500" on 100 bytes gives start 0,
            // length 100. Without the clamp, size - last would wrap around.
            last = std::min(last, size);
            out.push_back({size - last, last});
            continue;
        }
        if (!number(a, first)) return RangeResult::Invalid;
        if (first >= size) { noOverlap = true; continue; }
        if (b.empty()) {
            out.push_back({first, size - first});
            continue;
        }
        if (!number(b, last) || last < first) return RangeResult::Invalid;
        // size is at least 1 here, because first >= size was turned away above, so size - 1 cannot
        // wrap.
        last = std::min(last, size - 1);
        out.push_back({first, last - first + 1});
    }
    if (out.empty()) return noOverlap ? RangeResult::NoOverlap : RangeResult::Invalid;
    return RangeResult::Ranges;
}

// An empty file reads zero bytes and comes out as text/plain; a file that cannot be opened or read
// gets the generic binary type instead of failing the request.
std::string sniffFile(const std::string& path, std::uint64_t size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "application/octet-stream";
    std::array<char, kSniffLength> buf{};
    ssize_t n = ::pread(fd.get(), buf.data(), std::min<std::uint64_t>(size, buf.size()), 0);
    if (n < 0) return "application/octet-stream";
    return detectContentType(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

// typeName is the name as requested: a link's target may carry another extension.
void serveFile(const Request& req, Response& res, const std::string& path, const std::string& typeName,
               const struct stat& st) {
    auto size = static_cast<std::uint64_t>(st.st_size);
    std::int64_t mtime = mtimeOf(st);
    std::string type = contentTypeByExtension(typeName);
    // The file is opened for its type only when the extension is unknown.
    if (type.empty()) type = sniffFile(path, size);
    res.headers.set("Content-Type", type);
    res.headers.set("Last-Modified", formatHttpDate(Time(mtime, 0, 0)));
    res.headers.set("Accept-Ranges", "bytes");

    // Conditions are settled before the range is looked at, so an unchanged file gives 304 even
    // when a Range header came along. Both early returns happen before filePath is set, so no file
    // is queued for sending.
    if (int code = checkPreconditions(req, res, mtime); code == 304) {
        notModified(res);
        return;
    } else if (code == 412) {
        res.status = 412;
        res.headers.remove("Content-Type");
        return;
    }

    std::uint64_t offset = 0, length = size;
    int status = 200;
    auto range = req.headers.get("Range");
    if (range) {
        // If-Range with a date keeps the range only while the file is unchanged;
        // an entity tag never matches, as none is sent.
        if (auto ifRange = req.headers.get("If-Range")) {
            auto t = parseHttpDate(*ifRange);
            if (!t || *t != mtime) range.reset();
        }
    }
    if (range) {
        std::vector<ByteRange> ranges;
        switch (parseRange(*range, size, ranges)) {
            case RangeResult::Invalid:
                res.plainError(416, "invalid range");
                res.headers.set("Content-Range", fmt::format("bytes */{}", size));
                return;
            case RangeResult::NoOverlap:
                // Clients that send a range with every request get an empty
                // file whole rather than a 416.
                if (size == 0) break;
                res.plainError(416, "invalid range: failed to overlap");
                res.headers.set("Content-Range", fmt::format("bytes */{}", size));
                return;
            case RangeResult::Ranges:
                // Several ranges are answered with the whole file, which HTTP allows.
                if (ranges.size() == 1) {
                    offset = ranges[0].start;
                    length = ranges[0].length;
                    status = 206;
                    res.headers.set("Content-Range",
                                    fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
                }
                break;
            case RangeResult::None:
                break;
        }
    }
    res.status = status;
    res.body.clear();
    // Only the path and the span are recorded: "bytes=0-9" leaves offset 0 and length 10, a plain
    // request offset 0 and the full size.
    res.filePath = path;
    res.fileOffset = offset;
    res.fileLength = length;
}

void serveListing(const Request& req, Response& res, const std::string& dir, const struct stat& st) {
    std::int64_t mtime = mtimeOf(st);
    if (checkPreconditions(req, res, mtime) == 304) {
        res.headers.set("Last-Modified", formatHttpDate(Time(mtime, 0, 0)));
        notModified(res);
        return;
    }
    std::vector<std::string> names;
    std::error_code ec;
    // The iterator leaves out "." and "..". An error part way through ends the loop with ec set,
    // and the names gathered so far are discarded for a 500 rather than shown as a complete
    // listing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code typeEc;
        // The slash lets the link reach a directory without a redirect. If the type cannot be
        // determined, the name is listed without one.
        if (it->is_directory(typeEc)) name += "/";
        names.push_back(std::move(name));
    }
    if (ec) {
        res.plainError(500, "Error reading directory");
        return;
    }
    // Directory iteration has no specified order, so sorting keeps the page stable between
    // requests.
    std::sort(names.begin(), names.end());
    std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& name : names) {
        // "./" keeps a name with a colon from reading as a URL scheme.
        page += fmt::format("<a href=\"./{}\">{}</a>\n", htmlEscape(pathEscape(name)), htmlEscape(name));
    }
    page += "</pre>\n";
    res.html(std::move(page));
    res.headers.set("Last-Modified", formatHttpDate(Time(mtime, 0, 0)));
}

void serveStatic(const fs::path& root, const std::string& prefix, const Request& req, Response& res) {
    // The raw path must match too, so a prefix spelled with percent escapes is not found even
    // though it decodes to the same text.
    if (!req.path.starts_with(prefix) || !req.rawPath.starts_with(prefix)) {
        res.plainError(404, "404 page not found");
        return;
    }
    // With prefix "/static/", "/static/css/a.css" becomes "/css/a.css" and "/static/" itself
    // becomes "/".
    std::string url = "/" + req.path.substr(prefix.size());
    // The C calls below stop at a NUL, so they would open a shorter name than the one whose
    // extension is examined.
    if (url.find('\0') != std::string::npos) {
        res.plainError(404, "404 page not found");
        return;
    }
    // Gives the index page a single address: "/docs/index.html" is sent to "/docs/", where the
    // directory branch below serves it.
    if (url.ends_with("/index.html")) {
        localRedirect(req, res, "./");
        return;
    }
    std::string name = cleanPath(url);
    // Resolving "a.css/" would fail with ENOTDIR and end as a 404 before the redirect for files
    // could run. The slash is still visible in url, which the later tests use; the name "/" keeps
    // its own.
    if (name.size() > 1 && name.back() == '/') name.pop_back();

    int err = 0;
    auto rootReal = realPath(root.string(), err);
    if (!rootReal) {
        errorFor(err, res);
        return;
    }
    // The cleaned name has no ".." left; resolving links as well keeps a
    // symbolic link from leading outside the directory.
    auto real = realPath(*rootReal + name, err);
    if (!real) {
        errorFor(err, res);
        return;
    }
    if (!within(*real, *rootReal)) {
        res.plainError(404, "404 page not found");
        return;
    }
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0) {
        errorFor(errno, res);
        return;
    }

    bool isDir = S_ISDIR(st.st_mode);
    // Relative links in a listing need the trailing slash; a file has none.
    if (isDir && !url.ends_with("/")) {
        // From "/static/docs", the target "docs/" resolves to "/static/docs/". The root never
        // comes here, as its url is "/".
        localRedirect(req, res, fs::path(url).filename().string() + "/");
        return;
    }
    if (!isDir && url.ends_with("/")) {
        std::string base = fs::path(url.substr(0, url.size() - 1)).filename().string();
        // From "/static/a.css/" the client is still inside "a.css/", so "../a.css" is what leads
        // back to "/static/a.css".
        localRedirect(req, res, "../" + base);
        return;
    }

    if (isDir) {
        std::string index = *real + "/index.html";
        struct stat ist {};
        if (::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
            // index.html may itself be a link, so it gets its own containment check; if that
            // fails, the directory is listed instead.
            auto indexReal = realPath(index, err);
            if (indexReal && within(*indexReal, *rootReal)) {
                // The fixed name gives the page an HTML type whatever the link's target is called.
                serveFile(req, res, *indexReal, "index.html", ist);
                return;
            }
        }
        serveListing(req, res, *real, st);
        return;
    }
    // Turns away FIFOs, sockets and devices before serveFile, where opening a FIFO to sniff it
    // could block the thread.
    if (!S_ISREG(st.st_mode)) {
        res.plainError(404, "404 page not found");
        return;
    }
    // serveFile hands on only a path, so an unreadable file is detected here, while the status can
    // still become 403.
    if (::access(real->c_str(), R_OK) != 0) {
        errorFor(errno, res);
        return;
    }
    serveFile(req, res, *real, fs::path(name).filename().string(), st);
}

// Only data is folded, so sig must be given in upper case. The cast matters because toupper is
// undefined for negative char values.
bool startsWithFold(std::string_view data, std::string_view sig) {
    if (data.size() < sig.size()) return false;
    for (std::size_t i = 0; i < sig.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(sig[i])) return false;
    }
    return true;
}

}  // namespace

// The lambda owns copies of root and prefix, so the handler does not depend on the caller's
// objects.
Handler staticFileHandler(fs::path root, std::string prefix) {
    return [root = std::move(root), prefix = std::move(prefix)](const Request& req, Response& res) {
        serveStatic(root, prefix, req, res);
    };
}

std::string contentTypeByExtension(std::string_view fileName) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // Only the last extension counts, in either case: "A.CSS" looks up ".css", while "a.tar.gz"
    // looks up ".gz", finds nothing and returns empty, which makes serveFile sniff.
    std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext = lowerAscii(fileName.substr(dot));
    for (const auto& [e, t] : kTypes) {
        if (e == ext) return std::string(t);
    }
    return {};
}

std::string detectContentType(std::string_view data) {
    data = data.substr(0, kSniffLength);
    auto has = [&](std::string_view sig) { return data.starts_with(sig); };
    // Byte order marks come first, since UTF-16 text usually holds zero bytes that the control
    // character scan at the end would take for binary.
    if (has("\xFE\xFF")) return "text/plain; charset=utf-16be";
    if (has("\xFF\xFE")) return "text/plain; charset=utf-16le";
    if (has("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

    // Leading blanks are skipped only for the markup tests; the binary signatures must sit at the
    // very first byte and use data.
    std::string_view ws = data;
    while (!ws.empty() && (ws.front() == ' ' || ws.front() == '\t' || ws.front() == '\n' ||
                           ws.front() == '\r' || ws.front() == '\f')) {
        ws.remove_prefix(1);
    }
    static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                                 "<H1",   "<DIV",   "<FONT",  "<TABLE", "<A",
                                                 "<STYLE", "<TITLE", "<B",    "<BODY",  "<BR",
                                                 "<P",    "<!--"};
    for (auto sig : kHtml) {
        // The tag must end right there: "<B>" or "<B " but not "<BASE".
        if (startsWithFold(ws, sig) && ws.size() > sig.size() && (ws[sig.size()] == ' ' || ws[sig.size()] == '>')) {
            return "text/html; charset=utf-8";
        }
    }
    if (ws.starts_with("<?xml")) return "text/xml; charset=utf-8";
    if (has("%PDF-")) return "application/pdf";
    if (has("%!PS-Adobe-")) return "application/postscript";
    if (has("GIF87a") || has("GIF89a")) return "image/gif";
    if (has("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
    if (has("\xFF\xD8\xFF")) return "image/jpeg";
    if (has("BM")) return "image/bmp";
    // Bytes 4 to 7 hold the RIFF chunk size and vary, so they are skipped; the tag spans bytes 8
    // to 13, hence the minimum of 14. The size test must come first, as substr throws when its
    // start lies past the end.
    if (data.size() >= 14 && has("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
    if (has(std::string_view("\x1F\x8B\x08", 3))) return "application/x-gzip";
    if (has(std::string_view("PK\x03\x04", 4))) return "application/zip";
    // The explicit length is essential: built from a plain C string, this view would stop at the
    // leading NUL, be empty and match everything.
    if (has(std::string_view("\0asm", 4))) return "application/wasm";

    for (char ch : data) {
        auto c = static_cast<unsigned char>(ch);
        // Tab, line feed, form feed, carriage return and escape (0x1B) are let through as text,
        // and so are bytes from 0x80 up, which keeps UTF-8 without a mark from being called
        // binary.
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

}  // namespace quillet::http
