/* Times whole runs of programs in alternation: one run of each in turn, ROUNDS times, after 100
   rounds of warm-up, each with standard output on /dev/null, so that a machine whose speed
   drifts slows them all alike. Prints each program's median run time and that median as a
   multiple of the first program's. Used by report-run.sh.
   Usage: alternate ROUNDS PROGRAM... */

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static int byTime(const void* a, const void* b)
{
    const double x = *(const double*)a;
    const double y = *(const double*)b;
    return (x > y) - (x < y);
}

/* One run of the program, in microseconds, or a negative time if it could not be run. */
static double timedRun(char* program, const posix_spawn_file_actions_t* files)
{
    char* argv[] = {program, NULL};
    struct timespec start;
    struct timespec end;
    pid_t pid;
    int status;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (posix_spawn(&pid, program, files, NULL, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1.0;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    return (double)(end.tv_sec - start.tv_sec) * 1e6 + (double)(end.tv_nsec - start.tv_nsec) / 1e3;
}

int main(int argc, char** argv)
{
    if (argc < 3 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: alternate ROUNDS PROGRAM...\n");
        return 2;
    }
    const int rounds = atoi(argv[1]);
    const int programs = argc - 2;
    double* times = malloc(sizeof(double) * (size_t)rounds * (size_t)programs);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    for (int round = -100; round < rounds; ++round) {
        for (int p = 0; p < programs; ++p) {
            const double time = timedRun(argv[2 + p], &files);
            if (time < 0) {
                fprintf(stderr, "alternate: %s did not run to success\n", argv[2 + p]);
                return 1;
            }
            if (round >= 0) {
                times[p * rounds + round] = time;
            }
        }
    }
    for (int p = 0; p < programs; ++p) {
        qsort(times + p * rounds, (size_t)rounds, sizeof(double), byTime);
    }
    const double firstMedian = times[rounds / 2];
    for (int p = 0; p < programs; ++p) {
        const double median = times[p * rounds + rounds / 2];
        printf("%s: median %.1f us, %.3f times the first\n", argv[2 + p], median,
               median / firstMedian);
    }
    free(times);
    return 0;
}
