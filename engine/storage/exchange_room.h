#pragma once
// A database's room in the exchange folder (".exchange/<database>"), where
// its administrators' exports land and their imports are read from.

#include <string>
#include <string_view>

namespace ostrel {

// Called once a database is deleted: its room, when it has one, is renamed
// to "<database>.deleted-<unix seconds>" (with "-2", "-3", ... when that is
// taken), so a database made later under the same name, perhaps for
// another tenant, starts with an empty room and never reads the files of
// the one before. The files stay for the host program and the server
// administrators. A room that cannot be renamed is logged and left; the
// caller's deletion stands either way.
void setAsideExchangeRoom(const std::string& dataDirectory, std::string_view database);

}  // namespace ostrel
