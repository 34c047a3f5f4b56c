// CPU-bound job: naive recursive Fibonacci, about 0.3-0.5 s on a current x86 core.
function fib(n) {
  return n < 2 ? n : fib(n - 1) + fib(n - 2);
}
console.log("fib(37) = " + fib(37));
