#include "startup.hpp"

int main() { vantorel::run(); }
