#include "app/app.h"

int main() { return velkaris::app::Run(); }
