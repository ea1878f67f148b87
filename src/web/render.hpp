// Rendering pieces shared by the page handlers of src/web: the data every
// page receives as mustache data, and rendering of a page into a buffer.
// Internal to quillet_web.
#pragma once

#include <string_view>

#include <kainjow/mustache.hpp>

#include "web/handler.hpp"

namespace quillet::web::detail {

kainjow::mustache::data flag(bool b);
// A time as the pages show it: Text (timeText) and ISO (isoTime) for
// <time datetime="{{ISO}}">{{Text}}</time>, in the server's zone.
kainjow::mustache::data timeData(const Time& t);
// A sentence with a time: Before, At (a timeData; absent without a time)
// and After.
kainjow::mustache::data timedData(const TimedText& t);
kainjow::mustache::data baseData(const TemplateData& t);
// The dashboard's data as the page shows it now.
kainjow::mustache::data dashboardData(const DashboardData& t);
// A sort of existing mail as its card shows it (existing_mail.cpp).
kainjow::mustache::data sortJobData(const db::SortJob& job);
// The page's template set with data, sent whole; a 500 text on failure.
void render(const TemplateMap& templates, http::Response& w, std::string_view page, kainjow::mustache::data data);

}  // namespace quillet::web::detail
