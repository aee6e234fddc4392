// SQLite without the extensions Debian's archive builds in and the program never uses:
// full-text search (FTS3/4 and FTS5), R*Tree, the dbstat and sqlite_stmt virtual tables.
// The archive (libsqlite3.a of libsqlite3-dev) keeps each in objects of its own, which
// only its main.o reaches, through the built-in extension list that every new connection
// runs. Defined here in front of the archive (cmake/Lean.cmake, which checks at configure
// time that main.o calls exactly these and that the archive defines each in the object
// named below), each registers nothing and reports success, so the linker never takes
// those objects: 0.39 MB of the board's agent. A query that names one of them fails as
// for any unknown module or function ("no such module: fts5").

extern "C" {

struct sqlite3;

int sqlite3Fts3Init(sqlite3*) { return 0; }        // fts3*.o: FTS3 and FTS4
int sqlite3Fts5Init(sqlite3*) { return 0; }        // fts5.o
int sqlite3RtreeInit(sqlite3*) { return 0; }       // rtree.o
int sqlite3DbstatRegister(sqlite3*) { return 0; }  // dbstat.o
int sqlite3StmtVtabInit(sqlite3*) { return 0; }    // stmt.o

// Named by the link's -u, so that this object is taken before the archive is searched.
void hw_sqlite_builtins() {}

}  // extern "C"
