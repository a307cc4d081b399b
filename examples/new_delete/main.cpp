// Finding a leaked object by its site. Linked with qv::new_delete, every new of the program makes
// a tracked block; a located new (or qv::make_unique) also records where it was called. Whatever
// is still live when the work is done was leaked, and the dump names the line that made it.
#include <cstdio>
#include <string>
#include <vector>

#include <qv/qv_memory.hpp>

struct Session {
    explicit Session(int id) : id(id) {}
    int id;
    std::vector<int> requests;
};

Session *open_session(int id) {
    return new (qv::here()) Session(id);
}

void serve(int sessions) {
    for (int id = 0; id < sessions; ++id) {
        Session *session = open_session(id);
        session->requests.assign(8, id);
        if (id != 2) { // session 2 is never closed
            delete session;
        }
    }
}

// Runs under the manager's lock while the dump walks the registry: it must not use new, or the
// walk would meet the blocks it makes.
bool print_leak(const char *line) {
    return std::printf("leaked: %s\n", line) >= 0;
}

int main() {
    auto greeting = qv::make_unique<std::string>("a greeting released before the check");
    serve(4);
    greeting.reset();
    qv_memory_manager->dump(print_leak, 0, false, false, 72);
    return 0;
}
