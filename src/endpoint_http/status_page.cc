/*
 * Turns one StatusView snapshot into either a complete HTML page or a JSON document. The page is
 * fully rendered here, so it is readable before its script runs; after that the script fetches the
 * JSON every two seconds and rewrites the same elements by id. Formatting rules, chart geometry
 * and table columns therefore exist twice, in C++ and in the script, and have to change together.
 * The JSON carries raw numbers and unescaped text, while the HTML path formats numbers and escapes
 * strings as it builds the markup. Nothing is kept between calls.
 */
#include "endpoint_http/status_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/json.h"
#include "base/time.h"
#include "endpoint_http/http.h"

namespace gw::endpoint_http {
namespace {

using json::Json;

// Strings from the view go through here exactly once, at the point where they enter markup. URLs,
// error texts and campaign names can hold characters such as < or &, which would otherwise break
// the page; escaping twice would show the entities themselves.
std::string Escape(std::string_view text) { return HTMLEscape(text); }

// Used for both the HTML table and the JSON, so a failure's time reads the same before and after
// the script redraws the row, as the script inserts the string unchanged.
std::string Stamp(std::int64_t unixSeconds) { return FormatRFC3339Nano(Time::Unix(unixSeconds)); }

// Shows the two largest units and drops the rest without rounding: 93784 s becomes "1d 2h" and
// 3725 s becomes "1h 2m". The script's dur() follows the same thresholds, so a change here alone
// would make the text jump at the first refresh.
std::string Duration(std::int64_t seconds) {
  // A negative span is shown as "0s" instead of with a minus sign.
  if (seconds < 0) seconds = 0;
  char buf[64];
  if (seconds >= 86400) {
    std::snprintf(buf, sizeof buf, "%lldd %lldh", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds % 86400 / 3600));
  } else if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%lldh %lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  } else if (seconds >= 60) {
    std::snprintf(buf, sizeof buf, "%lldm %llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(seconds));
  }
  return buf;
}

// The ratio is a fraction, not a percentage: 0.873 gives "87.3 %". Values outside 0 to 1 are
// pinned to the nearest end, as the script does for the same field.
std::string Percent(double ratio) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %%", std::clamp(ratio, 0.0, 1.0) * 100);
  return buf;
}

// Zero when more was fetched than served, for example after fetching packages that have not been
// served yet. The comparison comes first because the result is unsigned, and a negative difference
// would turn into an enormous number.
std::uint64_t Saved(const StatusView& v) {
  return v.traffic.servedBytes > v.traffic.fetchedBytes ? v.traffic.servedBytes - v.traffic.fetchedBytes : 0;
}

// Two polylines (served, fetched) over the last hour, scaled to the largest
// minute; the chart is drawn the same way by the page's script.
std::string Chart(const std::vector<StatusMinute>& minutes) {
  // These sizes are repeated as literals in the svg and rect tags below and in the script's
  // chart(), where 116 is the height less 4.
  constexpr int kWidth = 600, kHeight = 120;
  // Starting at 1 keeps the division below valid when the list is empty or every minute is zero;
  // the peak label then reads "1 B".
  std::uint64_t top = 1;
  for (const auto& m : minutes) top = std::max({top, m.servedBytes, m.fetchedBytes});
  auto line = [&](bool served) {
    std::string points;
    const std::size_t n = minutes.size();
    for (std::size_t i = 0; i < n; ++i) {
      // Points are spread evenly by position in the list, not by their minute value, so 60 entries
      // lie 600/59, about 10.2, units apart and the last one lands on 600. A single entry is put
      // at 0, since n - 1 would be a zero divisor.
      const double x = n > 1 ? static_cast<double>(i) * kWidth / static_cast<double>(n - 1) : 0;
      const double value = static_cast<double>(served ? minutes[i].servedBytes : minutes[i].fetchedBytes);
      // SVG y grows downwards, so larger values get smaller y. Zero maps to 118, half the peak to
      // 60 and the peak to 2; the margin of 2 at both ends keeps the stroke inside the box.
      const double y = kHeight - value * (kHeight - 4) / static_cast<double>(top) - 2;
      char buf[48];
      std::snprintf(buf, sizeof buf, "%s%.1f,%.1f", i ? " " : "", x, y);
      points += buf;
    }
    return points;
  };
  std::string out = "<svg id=\"chart\" viewBox=\"0 0 600 120\" width=\"600\" height=\"120\" role=\"img\" "
                    "aria-label=\"bytes served and fetched per minute over the last hour\">";
  out += "<rect x=\"0\" y=\"0\" width=\"600\" height=\"120\" class=\"bg\"/>";
  // The script finds both polylines by these ids and replaces only their points attribute.
  out += "<polyline id=\"chart-served\" class=\"served\" points=\"" + line(true) + "\"/>";
  out += "<polyline id=\"chart-fetched\" class=\"fetched\" points=\"" + line(false) + "\"/>";
  out += "</svg><p class=\"legend\"><span class=\"served\">&#9632; served</span> <span class=\"fetched\">&#9632; "
         "fetched</span> · peak <span id=\"chart-peak\">" +
         HumanBytes(static_cast<double>(top)) + "</span>/min</p>";
  return out;
}

// Builds one row of five cells, in the order of the table head and of the script's row builder for
// downloads-body.
std::string DownloadRow(const StatusDownload& d) {
  std::string out = "<tr><td class=\"url\">" + Escape(d.url) + "</td><td>" + Escape(d.state) + "</td><td>";
  // An unknown or zero size gives a progress element without a value, which browsers draw as an
  // indeterminate bar, and only the byte count beside it.
  if (d.size && *d.size > 0) {
    // Only the bar is clamped; the text keeps the real count. With 120 bytes received of an
    // announced 100, the bar is full and the text reads "120 B of 100 B".
    out += "<progress value=\"" + std::to_string(std::clamp<std::int64_t>(d.bytes, 0, *d.size)) + "\" max=\"" +
           std::to_string(*d.size) + "\"></progress> " + HumanBytes(static_cast<double>(d.bytes)) + " of " +
           HumanBytes(static_cast<double>(*d.size));
  } else {
    out += "<progress></progress> " + HumanBytes(static_cast<double>(d.bytes));
  }
  out += "</td><td>" + HumanBytes(d.bytesPerSecond) + "/s</td><td>";
  // Time left needs a known size, a positive rate and bytes still to come; otherwise a dash is
  // shown. The rate test also prevents a division by zero. With 10 MiB left at 2 MiB/s the cell
  // reads "5s".
  if (d.size && d.bytesPerSecond > 0 && *d.size > d.bytes) {
    out += Duration(static_cast<std::int64_t>(static_cast<double>(*d.size - d.bytes) / d.bytesPerSecond));
  } else {
    out += "–";
  }
  out += "</td></tr>";
  return out;
}

// The class names here are also set by the script on rows it creates. The raw literal ends at the
// first closing parenthesis followed by a double quote, so neither this text nor the script may
// contain that pair.
constexpr const char* kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.2em 0 .4em}
.cards{display:flex;flex-wrap:wrap;gap:1em}.card{background:#fff;border:1px solid #ddd;border-radius:6px;padding:.6em 1em;min-width:12em}
.card b{display:block;font-size:1.3em}table{border-collapse:collapse;width:100%;background:#fff}
td,th{border-bottom:1px solid #eee;padding:.3em .5em;text-align:left;vertical-align:top}
td.url{word-break:break-all;max-width:40em}progress{width:12em}
svg .bg{fill:#fff;stroke:#ddd}svg polyline{fill:none;stroke-width:2}.served{color:#1f77b4;stroke:#1f77b4}
.fetched{color:#d62728;stroke:#d62728}.legend{margin:.2em 0}.muted{color:#777}
)";

// Re-renders the dynamic parts from /status.json every 2 s. Untrusted text
// only ever goes through textContent.
constexpr const char* kScript = R"(
(function(){
function hb(b){var u=['B','KiB','MiB','GiB','TiB'],i=0;while(b>=1024&&i<u.length-1){b/=1024;i++;}return (i?b.toFixed(1):Math.round(b))+' '+u[i];}
function dur(s){s=Math.max(0,Math.floor(s));if(s>=86400)return Math.floor(s/86400)+'d '+Math.floor(s%86400/3600)+'h';if(s>=3600)return Math.floor(s/3600)+'h '+Math.floor(s%3600/60)+'m';if(s>=60)return Math.floor(s/60)+'m '+(s%60)+'s';return s+'s';}
function set(id,t){var e=document.getElementById(id);if(e)e.textContent=t;}
function cell(tr,t){var td=document.createElement('td');td.textContent=t;tr.appendChild(td);return td;}
function rows(id,items,fill,empty,cols){var tb=document.getElementById(id);if(!tb)return;while(tb.firstChild)tb.removeChild(tb.firstChild);
 if(!items.length){var tr=document.createElement('tr');var td=cell(tr,empty);td.colSpan=cols;td.className='muted';tb.appendChild(tr);return;}
 items.forEach(function(x){var tr=document.createElement('tr');fill(tr,x);tb.appendChild(tr);});}
function chart(m){var top=1;m.forEach(function(x){top=Math.max(top,x.servedBytes,x.fetchedBytes);});
 function pts(k){return m.map(function(x,i){var X=m.length>1?i*600/(m.length-1):0;var Y=120-x[k]*116/top-2;return X.toFixed(1)+','+Y.toFixed(1);}).join(' ');}
 var s=document.getElementById('chart-served'),f=document.getElementById('chart-fetched');if(s)s.setAttribute('points',pts('servedBytes'));if(f)f.setAttribute('points',pts('fetchedBytes'));set('chart-peak',hb(top));}
function render(v){
 set('uptime',dur(v.uptimeSeconds));set('disk-used',hb(v.disk.usedBytes));set('disk-free',hb(v.disk.freeBytes));set('disk-floor',hb(v.disk.floorBytes));
 set('stored-count',String(v.packages.stored));set('stored-bytes',hb(v.packages.storedBytes));set('blacklisted-count',String(v.packages.blacklisted));
 set('served-bytes',hb(v.traffic.servedBytes));set('fetched-bytes',hb(v.traffic.fetchedBytes));set('hit-ratio',(Math.min(1,Math.max(0,v.traffic.hitRatio))*100).toFixed(1)+' %');
 set('saved-bytes',hb(Math.max(0,v.traffic.servedBytes-v.traffic.fetchedBytes)));
 rows('downloads-body',v.downloads,function(tr,d){cell(tr,d.url).className='url';cell(tr,d.state);var td=document.createElement('td');var p=document.createElement('progress');
  if(d.size!==null&&d.size>0){p.max=d.size;p.value=Math.min(d.bytes,d.size);td.appendChild(p);td.appendChild(document.createTextNode(' '+hb(d.bytes)+' of '+hb(d.size)));}
  else{td.appendChild(p);td.appendChild(document.createTextNode(' '+hb(d.bytes)));}tr.appendChild(td);
  cell(tr,hb(d.bytesPerSecond)+'/s');cell(tr,(d.size!==null&&d.bytesPerSecond>0&&d.size>d.bytes)?dur((d.size-d.bytes)/d.bytesPerSecond):'\u2013');},'nothing in flight',5);
 rows('campaigns-body',v.campaigns,function(tr,c){cell(tr,c.campaign);var td=document.createElement('td');var p=document.createElement('progress');p.max=Math.max(1,c.total);p.value=c.stored;td.appendChild(p);
  td.appendChild(document.createTextNode(' '+c.stored+' of '+c.total));tr.appendChild(td);cell(tr,c.ready?'ready':'in progress');},'no campaign',3);
 rows('failures-body',v.recentFailures,function(tr,f){cell(tr,f.at);cell(tr,f.url).className='url';cell(tr,f.error);cell(tr,f.retryAt||'\u2013');},'no failures',4);
 if(v.lastHour)chart(v.lastHour);}
function tick(){fetch('/status.json',{cache:'no-store'}).then(function(r){return r.ok?r.json():null;}).then(function(v){if(v)render(v);}).catch(function(){}).then(function(){setTimeout(tick,2000);});}
setTimeout(tick,2000);
})();
)";

}  // namespace

// Units step by 1024. Plain bytes are printed whole and larger units with one decimal: 1023 gives
// "1023 B" and 1536 gives "1.5 KiB".
std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  // Written as a negated comparison so that NaN, for which every ordering test is false, ends up
  // here together with zero and negative values.
  if (!(bytes > 0)) return "0 B";
  std::size_t unit = 0;
  // The second condition stops at the last unit, which keeps the index within the table and ends
  // the loop even for infinity; anything larger is shown as a big number of PiB.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[unit]);
  }
  return buf;
}

// The key names are a contract with render() in the script, which reads them directly. Values stay
// unformatted and text is not HTML-escaped, because the script formats the numbers and inserts
// text as text; escaping here would show entities on the page.
std::string RenderStatusJson(const StatusView& v) {
  Json j;
  j["version"] = v.version;
  j["uptimeSeconds"] = v.uptimeSeconds;
  j["disk"] = {{"path", v.disk.path},
               {"usedBytes", v.disk.usedBytes},
               {"freeBytes", v.disk.freeBytes},
               {"floorBytes", v.disk.floorBytes}};
  j["packages"] = {{"stored", v.packages.stored},
                   {"storedBytes", v.packages.storedBytes},
                   {"blacklisted", v.packages.blacklisted}};
  // Created explicitly as an array, here and for the lists below, so that an empty list is still
  // written as an array; the script reads its length without checking for null.
  Json downloads = Json::array();
  for (const auto& d : v.downloads) {
    Json e;
    e["url"] = d.url;
    e["checksumType"] = d.checksumType;
    e["checksumValue"] = d.checksumValue;
    e["state"] = d.state;
    e["bytes"] = d.bytes;
    // The key is present even when the size is unknown: null means unknown, whereas 0 is a
    // reported size of zero.
    e["size"] = d.size ? Json(*d.size) : Json(nullptr);
    e["bytesPerSecond"] = d.bytesPerSecond;
    downloads.push_back(std::move(e));
  }
  j["downloads"] = std::move(downloads);
  // savedBytes is floored at zero by Saved(). The script does not read it but repeats the same
  // subtraction and floor from the other two counters.
  j["traffic"] = {{"servedBytes", v.traffic.servedBytes},
                  {"fetchedBytes", v.traffic.fetchedBytes},
                  {"hitRatio", v.traffic.hitRatio},
                  {"savedBytes", Saved(v)}};
  // Order matters: the chart draws entries from left to right as they stand in this list.
  Json minutes = Json::array();
  for (const auto& m : v.lastHour) {
    minutes.push_back({{"minute", m.minute}, {"servedBytes", m.servedBytes}, {"fetchedBytes", m.fetchedBytes}});
  }
  j["lastHour"] = std::move(minutes);
  Json campaigns = Json::array();
  for (const auto& c : v.campaigns) {
    campaigns.push_back({{"campaign", c.campaign}, {"ready", c.ready}, {"stored", c.stored}, {"total", c.total}});
  }
  j["campaigns"] = std::move(campaigns);
  Json failures = Json::array();
  for (const auto& f : v.recentFailures) {
    Json e;
    e["url"] = f.url;
    e["checksumValue"] = f.checksumValue;
    e["error"] = f.error;
    e["at"] = Stamp(f.atUnixSeconds);
    // Null when no retry time is set, which the script shows as a dash, like the HTML table.
    e["retryAt"] = f.retryAtUnixSeconds ? Json(Stamp(*f.retryAtUnixSeconds)) : Json(nullptr);
    failures.push_back(std::move(e));
  }
  j["recentFailures"] = std::move(failures);
  return json::Marshal(j);
}

// Writes the page from top to bottom into one string. The ids given to elements are what the
// script looks up; it silently skips an id it cannot find, so a renamed one would simply stop
// updating.
std::string RenderStatusHtml(const StatusView& v) {
  std::string out;
  // Only an estimate to limit reallocations, not a bound: 10 downloads and 4 failures reserve 8192
  // + 14 * 256 = 11776 bytes, and the string still grows when rows are longer.
  out.reserve(8192 + v.downloads.size() * 256 + v.recentFailures.size() * 256);
  out += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>Gateway status</title><style>";
  out += kStyle;
  out += "</style></head><body><header><h1>Gateway status</h1><p class=\"muted\">version <span id=\"version\">" +
         Escape(v.version) + "</span> · up <span id=\"uptime\">" + Duration(v.uptimeSeconds) +
         "</span> · downloads to <span id=\"disk-path\">" + Escape(v.disk.path) + "</span></p></header>";

  out += "<section class=\"cards\">";
  // Appends title, id and value without escaping. That holds because the calls below pass literals
  // and locally formatted numbers; a card showing text from the view would have to pass it through
  // Escape() first.
  auto card = [&](const char* title, const char* id, const std::string& value) {
    out += "<div class=\"card\">";
    out += title;
    out += "<b id=\"";
    out += id;
    out += "\">" + value + "</b></div>";
  };
  card("Stored packages", "stored-count", std::to_string(v.packages.stored));
  card("Stored bytes", "stored-bytes", HumanBytes(static_cast<double>(v.packages.storedBytes)));
  card("Blacklisted", "blacklisted-count", std::to_string(v.packages.blacklisted));
  card("Disk used by the cache", "disk-used", HumanBytes(static_cast<double>(v.disk.usedBytes)));
  card("Disk free", "disk-free", HumanBytes(static_cast<double>(v.disk.freeBytes)));
  card("Free-space floor", "disk-floor", HumanBytes(static_cast<double>(v.disk.floorBytes)));
  card("Served to endpoints", "served-bytes", HumanBytes(static_cast<double>(v.traffic.servedBytes)));
  card("Fetched from package servers", "fetched-bytes", HumanBytes(static_cast<double>(v.traffic.fetchedBytes)));
  card("Hit ratio", "hit-ratio", Percent(v.traffic.hitRatio));
  card("WAN bytes saved", "saved-bytes", HumanBytes(static_cast<double>(Saved(v))));
  out += "</section>";

  out += "<h2>Last hour</h2>" + Chart(v.lastHour);

  out += "<h2>Downloads in flight</h2><table><thead><tr><th>URL</th><th>State</th><th>Progress</th><th>Rate</th>"
         "<th>Time left</th></tr></thead><tbody id=\"downloads-body\">";
  // The column span equals the number of head cells, and the script uses the same span and wording
  // when its list is empty.
  if (v.downloads.empty()) out += "<tr><td colspan=\"5\" class=\"muted\">nothing in flight</td></tr>";
  for (const auto& d : v.downloads) out += DownloadRow(d);
  out += "</tbody></table>";

  out += "<h2>Campaigns</h2><table><thead><tr><th>Campaign</th><th>Progress</th><th>State</th></tr></thead>"
         "<tbody id=\"campaigns-body\">";
  if (v.campaigns.empty()) out += "<tr><td colspan=\"3\" class=\"muted\">no campaign</td></tr>";
  for (const auto& c : v.campaigns) {
    // The bar's maximum is at least 1 because HTML requires it to be greater than zero. A campaign
    // with nothing in it gets an empty bar, while the text still says "0 of 0".
    out += "<tr><td>" + Escape(c.campaign) + "</td><td><progress value=\"" + std::to_string(c.stored) +
           "\" max=\"" + std::to_string(std::max<std::int64_t>(1, c.total)) + "\"></progress> " +
           std::to_string(c.stored) + " of " + std::to_string(c.total) + "</td><td>" +
           (c.ready ? "ready" : "in progress") + "</td></tr>";
  }
  out += "</tbody></table>";

  out += "<h2>Recent failures</h2><table><thead><tr><th>At</th><th>URL</th><th>Reason</th><th>Tried again</th>"
         "</tr></thead><tbody id=\"failures-body\">";
  if (v.recentFailures.empty()) out += "<tr><td colspan=\"4\" class=\"muted\">no failures</td></tr>";
  for (const auto& f : v.recentFailures) {
    // The stamps need no escaping, being formatted from integers; the URL and the error text do.
    out += "<tr><td>" + Stamp(f.atUnixSeconds) + "</td><td class=\"url\">" + Escape(f.url) + "</td><td>" +
           Escape(f.error) + "</td><td>" + (f.retryAtUnixSeconds ? Stamp(*f.retryAtUnixSeconds) : "–") +
           "</td></tr>";
  }
  out += "</tbody></table><script>";
  // Inserted verbatim, so the script text must not contain a closing script tag, which would end
  // the element early. Its first refresh comes two seconds after it runs, so until then the values
  // rendered above stay in place.
  out += kScript;
  out += "</script></body></html>\n";
  return out;
}

}  // namespace gw::endpoint_http
