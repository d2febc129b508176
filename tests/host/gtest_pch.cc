// The translation unit that builds the host tests' precompiled GoogleTest header.
