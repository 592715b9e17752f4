/* GSL's Steffen interpolation as an oracle for the page's monotone curves.
 * stdin: n, then n pairs "x y" (x increasing), then m, then m sample xs inside [x0, x(n-1)].
 * stdout: one interpolated value per sample, "%.9f". */
#include <gsl/gsl_errno.h>
#include <gsl/gsl_interp.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  size_t n = 0, m = 0;
  if (scanf("%zu", &n) != 1 || n < 3) return 2;
  double *x = malloc(n * sizeof *x), *y = malloc(n * sizeof *y);
  if (!x || !y) return 2;
  for (size_t i = 0; i < n; ++i)
    if (scanf("%lf %lf", &x[i], &y[i]) != 2) return 2;
  gsl_interp *interp = gsl_interp_alloc(gsl_interp_steffen, n);
  gsl_interp_accel *acc = gsl_interp_accel_alloc();
  if (!interp || !acc || gsl_interp_init(interp, x, y, n) != GSL_SUCCESS) return 3;
  if (scanf("%zu", &m) != 1) return 2;
  for (size_t j = 0; j < m; ++j) {
    double s = 0.0;
    if (scanf("%lf", &s) != 1) return 2;
    printf("%.9f\n", gsl_interp_eval(interp, x, y, s, acc));
  }
  gsl_interp_accel_free(acc);
  gsl_interp_free(interp);
  free(x);
  free(y);
  return 0;
}
