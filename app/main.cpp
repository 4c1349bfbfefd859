// Process entry. The application shell grows here as its services land.
#include <cstdio>

int main()
{
    std::puts("TAZU: the application shell is not built yet");
    return 0;
}
