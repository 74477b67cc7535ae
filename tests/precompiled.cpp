// The owner of the tests' precompiled headers.
