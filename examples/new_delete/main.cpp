// Finding a leaked object by its site. Linked with qv::new_delete, every new of the program makes
// a tracked block; a located new (or qv::make_unique) also records where it was called, so a leak
// check names the line that made the forgotten object.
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

int main() {
    qv::LeakScope scope;
    auto greeting = qv::make_unique<std::string>("released before the check");
    serve(4);
    greeting.reset();
    for (const std::string &leak : scope.leaks(0, false, false, 72)) {
        std::printf("leaked: %s\n", leak.c_str());
    }
    return 0;
}
