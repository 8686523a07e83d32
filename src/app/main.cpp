#include <cstdio>
int main() { std::puts("ambrelnode v1.14"); return 0; }
