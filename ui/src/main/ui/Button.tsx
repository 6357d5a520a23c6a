import type { ButtonHTMLAttributes } from "react";

export type ButtonVariant = "primary" | "secondary" | "subtle" | "danger";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
}

export function Button({ variant = "secondary", type = "button", className, ...rest }: ButtonProps) {
  const classes = `button button-${variant}${className ? ` ${className}` : ""}`;
  return <button type={type} className={classes} {...rest} />;
}
