# -Wall -Wextra everywhere; kept at zero by review, not by -Werror, so that a
# newer compiler's new warning does not break a device build.
add_compile_options(-Wall -Wextra)
