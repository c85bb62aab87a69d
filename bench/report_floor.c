/* The least that a run of arraysum can cost: a static C program that makes the same three
   writes of the same report and nothing else. Timed beside arraysum by report-run.sh. */

#include <unistd.h>

int main(void)
{
    static const char line1[] = "Sum of integers is 5\n";
    static const char line2[] = "Sum of doubles is 0.999512\n";
    static const char line3[] = "(The double sum should approach 1.0)\n";
    int ok = write(1, line1, sizeof line1 - 1) == sizeof line1 - 1;
    ok &= write(1, line2, sizeof line2 - 1) == sizeof line2 - 1;
    ok &= write(1, line3, sizeof line3 - 1) == sizeof line3 - 1;
    return ok ? 0 : 1;
}
