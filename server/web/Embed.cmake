# Writes OUT, a C++ file that holds each file of ASSETS (paths under DIR, ','-separated) as bytes, with its
# media type, for web::asset(). Run at build time, so a changed page is built again.
string(REPLACE "," ";" ASSETS "${ASSETS}")
set(body "")
set(table "")
set(n 0)
foreach(name ${ASSETS})
  file(READ ${DIR}/${name} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND body "const char a${n}[] = {${bytes}};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", std::string_view(a${n}, sizeof a${n})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.new "// Made by Embed.cmake from the console's files; not edited by hand.
#include \"server/web/Assets.h\"

namespace zarnexd::web {
namespace {
${body}
const Asset kAssets[] = {
${table}};
} // namespace

std::span<const Asset> assets()
{
    return kAssets;
}

} // namespace zarnexd::web
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
